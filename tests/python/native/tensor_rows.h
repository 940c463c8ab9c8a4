#pragma once

// A tensor of two dimensions as Python-friendly rows of doubles, for the probes that hand a
// model's intermediate values to the eager references.

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane::testing {

using Matrix = std::vector<std::vector<double>>;

// The rows of `tensor` [rows, columns]; no rows for an undefined tensor.
inline Matrix rows_of(const at::Tensor& tensor) {
  Matrix rows;
  if (!tensor.defined()) return rows;
  const at::Tensor values = tensor.to(at::kDouble).contiguous();
  const double* data = values.data_ptr<double>();
  for (std::int64_t r = 0; r < values.size(0); ++r)
    rows.emplace_back(data + r * values.size(1), data + (r + 1) * values.size(1));
  return rows;
}

}  // namespace corvane::testing
