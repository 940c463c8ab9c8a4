#pragma once

// Several biaffine classifiers over the same pair of inputs, such as the tagger's feature
// columns: classifier j scores its classes c for a row A_i [a] and a row B_i [b] as
//   score(i, c) = [A_i, 1] W_j[c] [B_i, 1]^T + bias_j[c],   W_j [C_j, a + 1, b + 1]
// (libtorch's bilinear map over both inputs with a column of ones appended).
//
// In the tagger the second input is always a row of the tag embedding, picked by the predicted
// tag. So each tag's row is contracted with the weights, W_j[c] [B, 1]^T, and the rows of that
// tag then need one matrix product with the result: (b + 1) times fewer multiplications than
// contracting every row with the whole weight. The contractions of every tag are made once, at
// load, when they take no more memory than the budget; otherwise each call contracts the tags it
// meets.

#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

class BiaffineGroup {
 public:
  BiaffineGroup() = default;
  // The default budget of the contractions made at load, in elements.
  static constexpr std::int64_t kContractionBudget = std::int64_t{1} << 24;

  // Copies the weights (each [C_j, a + 1, b + 1], shapes checked by the caller) and biases
  // ([C_j]) side by side, and contracts them with every row of `table` [tags, b], the second
  // input's rows, within `budget` elements; the views given are only read.
  BiaffineGroup(std::span<const at::Tensor> weights, std::span<const at::Tensor> biases,
                const at::Tensor& table, std::int64_t budget = kContractionBudget);

  std::size_t size() const { return bounds_.empty() ? 0 : bounds_.size() - 1; }

  // The chosen class of every classifier for every row of `left` [n, a], whose second input is
  // row tags[i] of `table` (the table given at construction; every tag a row of it): n × size()
  // ids, row by row (the largest score, the lowest index on ties, never a NaN).
  std::vector<std::int64_t> choose(const at::Tensor& left, std::span<const std::int64_t> tags,
                                   const at::Tensor& table) const;

 private:
  // The weights of one tag's row, [total classes, a + 1].
  at::Tensor contracted(const at::Tensor& table, std::int64_t tag) const;

  at::Tensor weights_;         // [total classes × (a + 1), b + 1]
  at::Tensor bias_;            // [total classes]
  at::Tensor contractions_;    // [tags, total classes, a + 1], or undefined beyond the budget
  std::vector<std::int64_t> bounds_;  // classifier j's classes are bounds_[j] .. bounds_[j + 1]
  std::int64_t left_width_ = 0;       // a + 1
};

}  // namespace corvane
