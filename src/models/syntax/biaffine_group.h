#pragma once

// Several biaffine classifiers over the same pair of inputs A [n, a] and B [n, b], such as the
// tagger's feature columns. Classifier j scores its classes c as
//   score(i, c) = [A_i, 1] W_j[c] [B_i, 1]^T + bias_j[c],   W_j [C_j, a + 1, b + 1],
// libtorch's bilinear map over both inputs with a column of ones appended. The weights of all
// classifiers are laid side by side once, at load, so that one matrix product scores every
// class of every classifier.

#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

class BiaffineGroup {
 public:
  BiaffineGroup() = default;
  // Copies the weights (each [C_j, a + 1, b + 1], shapes checked by the caller) and biases
  // ([C_j]); the views given are only read.
  BiaffineGroup(std::span<const at::Tensor> weights, std::span<const at::Tensor> biases);

  std::size_t size() const { return bounds_.empty() ? 0 : bounds_.size() - 1; }

  // The chosen class of every classifier for every row: n × size() ids, row by row (the largest
  // score, lowest index on ties, never a NaN).
  std::vector<std::int64_t> choose(const at::Tensor& a, const at::Tensor& b) const;

  // [n, total classes]: classifier j's scores in the columns bounds[j] .. bounds[j + 1].
  at::Tensor scores(const at::Tensor& a, const at::Tensor& b) const;
  std::span<const std::int64_t> bounds() const { return bounds_; }

 private:
  at::Tensor stacked_;  // [a + 1, total classes × (b + 1)]
  at::Tensor bias_;     // [total classes]
  std::vector<std::int64_t> bounds_;
  std::int64_t right_width_ = 0;  // b + 1
};

}  // namespace corvane
