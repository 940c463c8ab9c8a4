/*
 * Dispatches a score matrix on its element type to a typed scan that applies largest_score_index
 * to each group of columns of each row. Half and bfloat16 scores are widened to float first, and
 * any other type to double.
 */
#include "models/shared/largest_score.h"

namespace corvane {
namespace {

template <typename T>
std::vector<std::int64_t> indices_of(const at::Tensor& scores,
                                     std::span<const std::int64_t> bounds) {
  // The contiguous copy lets row r start at data + r * columns.
  const at::Tensor dense = scores.contiguous();
  const std::int64_t rows = dense.size(0);
  const std::int64_t columns = dense.size(1);
  const T* data = dense.data_ptr<T>();
  // n + 1 bounds give n groups; empty bounds, or a single bound, give none and an empty result.
  const std::size_t groups = bounds.empty() ? 0 : bounds.size() - 1;
  std::vector<std::int64_t> chosen;
  chosen.reserve(static_cast<std::size_t>(rows) * groups);
  for (std::int64_t r = 0; r < rows; ++r) {
    const T* row = data + r * columns;
    for (std::size_t g = 0; g < groups; ++g)
      chosen.push_back(largest_score_index(row + bounds[g], bounds[g + 1] - bounds[g]));
  }
  return chosen;
}

}  // namespace

std::vector<std::int64_t> largest_score_indices(const at::Tensor& scores,
                                                std::span<const std::int64_t> bounds) {
  switch (scores.scalar_type()) {
    case at::kFloat:
      return indices_of<float>(scores, bounds);
    case at::kDouble:
      return indices_of<double>(scores, bounds);
    case at::kHalf:
    case at::kBFloat16:
      // Both widen to float exactly, so the order of the scores is kept.
      return indices_of<float>(scores.to(at::kFloat), bounds);
    default:
      return indices_of<double>(scores.to(at::kDouble), bounds);
  }
}

}  // namespace corvane
