#pragma once

// Several biaffine classifiers over the same pair of inputs, such as the tagger's feature
// columns: classifier j scores its classes c for a row A_i [a] and a row B_i [b] as
//   score(i, c) = [A_i, 1] W_j[c] [B_i, 1]^T + bias_j[c],   W_j [C_j, a + 1, b + 1]
// (libtorch's bilinear map over both inputs with a column of ones appended).
//
// In the tagger the second input is always a row of the tag embedding, picked by the predicted
// tag, and a batch holds few distinct tags. So each distinct tag's row is contracted with the
// weights first, W_j[c] [B, 1]^T, and the rows of that tag then need one matrix product with
// the result: (b + 1) times fewer multiplications than contracting every row with the whole
// weight.

#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

class BiaffineGroup {
 public:
  BiaffineGroup() = default;
  // Copies the weights (each [C_j, a + 1, b + 1], shapes checked by the caller) and biases
  // ([C_j]) side by side; the views given are only read.
  BiaffineGroup(std::span<const at::Tensor> weights, std::span<const at::Tensor> biases);

  std::size_t size() const { return bounds_.empty() ? 0 : bounds_.size() - 1; }

  // The chosen class of every classifier for every row of `left` [n, a], whose second input is
  // row tags[i] of `table` [tags, b]: n × size() ids, row by row (the largest score, the lowest
  // index on ties, never a NaN).
  std::vector<std::int64_t> choose(const at::Tensor& left, std::span<const std::int64_t> tags,
                                   const at::Tensor& table) const;

 private:
  at::Tensor weights_;  // [total classes × (a + 1), b + 1]
  at::Tensor bias_;     // [total classes]
  std::vector<std::int64_t> bounds_;  // classifier j's classes are bounds_[j] .. bounds_[j + 1]
  std::int64_t left_width_ = 0;       // a + 1
};

}  // namespace corvane
