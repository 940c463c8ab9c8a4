#pragma once

// Largest-score choices over rows of scores. The lowest index wins among equal maxima, and a NaN
// never wins: a NaN best is replaced by the first real score after it (libtorch's argmax would
// pick the NaN). A row of NaNs only gives its first index.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

template <typename T>
std::int64_t largest_score_index(const T* scores, std::int64_t count) {
  std::int64_t best = 0;
  for (std::int64_t i = 1; i < count; ++i) {
    if (scores[i] > scores[best] || (std::isnan(scores[best]) && !std::isnan(scores[i])))
      best = i;
  }
  return best;
}

// For a score matrix [n, columns] cut into groups of columns at `bounds` (groups g runs from
// bounds[g] to bounds[g + 1]), the index of each row's largest score within each group,
// counted from the group's first column: n × groups values, row by row. Every group must have
// at least one column.
std::vector<std::int64_t> largest_score_indices(const at::Tensor& scores,
                                                std::span<const std::int64_t> bounds);

}  // namespace corvane
