#include "models/analysis/coref_rough_candidates.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <ATen/ops/empty.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/topk.h>

namespace corvane {
namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Below this product of two row norms no partial sum of a dot product can overflow a float
// (whose largest value is about 3.4e38), whatever order the product sums in.
constexpr double kFiniteDotBound = 1e36;

// The largest squared Euclidean norm of the rows of a float [rows, width] matrix; infinite when
// a value is not finite.
double largest_squared_row_norm(const at::Tensor& matrix) {
  const float* data = matrix.const_data_ptr<float>();
  const std::int64_t rows = matrix.size(0);
  const std::int64_t width = matrix.size(1);
  double largest = 0.0;
  for (std::int64_t r = 0; r < rows; ++r) {
    double sum = 0.0;
    for (std::int64_t d = 0; d < width; ++d) {
      const double value = data[r * width + d];
      sum += value * value;
    }
    if (!std::isfinite(sum)) return std::numeric_limits<double>::infinity();
    largest = std::max(largest, sum);
  }
  return largest;
}

// Whether every score is sure to be finite. A masked score is its score plus minus infinity:
// minus infinity for a finite score, NaN for an infinite or NaN one (and the top-k prefers NaN),
// so the masked scores need computing only when some score may not be finite.
bool scores_stay_finite(const at::Tensor& projected, const at::Tensor& words) {
  return std::sqrt(largest_squared_row_norm(projected)) * std::sqrt(largest_squared_row_norm(words)) <=
         kFiniteDotBound;
}

}  // namespace

CorefCandidates coref_rough_candidates(const at::Tensor& projected_rows, const at::Tensor& word_rows,
                                       std::int64_t k, std::int64_t block_rows) {
  if (projected_rows.dim() != 2 || projected_rows.sizes() != word_rows.sizes() ||
      projected_rows.scalar_type() != at::kFloat || word_rows.scalar_type() != at::kFloat || k < 1 ||
      block_rows < 1)
    throw std::invalid_argument(
        "coref rough scoring needs two float matrices of one shape and positive sizes");
  const at::Tensor projected = projected_rows.contiguous();
  const at::Tensor words = word_rows.contiguous();
  const std::int64_t n = words.size(0);
  k = std::min(k, n);
  const auto floats = at::TensorOptions().dtype(at::kFloat);
  CorefCandidates candidates{at::empty({n, k}, at::TensorOptions().dtype(at::kLong)),
                             at::empty({n, k}, floats)};
  if (n == 0) return candidates;

  const std::int64_t rows = std::min(block_rows, n);
  const bool finite = scores_stay_finite(projected, words);
  const at::Tensor others = words.t();
  at::Tensor block = at::empty({rows, n}, floats);
  float* data = block.mutable_data_ptr<float>();
  for (std::int64_t begin = 0; begin < n;) {
    // The last block ends with the last word and may overlap the one before: its rows before
    // `begin` were chosen already.
    const std::int64_t first = std::min(begin, n - rows);
    const std::int64_t skip = begin - first;
    // With finite scores, the columns after the block's last word are masked in every row of
    // the block and need no product.
    const std::int64_t computed = finite ? first + rows : n;
    at::Tensor scores = block.narrow(1, 0, computed);
    at::mm_out(scores, projected.narrow(0, first, rows), others.narrow(1, 0, computed));
    for (std::int64_t r = skip; r < rows; ++r) {
      const std::int64_t word = first + r;
      float* row = data + r * n;
      // Adding zero as well keeps each value what the whole matrix plus its mask holds (a
      // negative zero turns positive).
      for (std::int64_t j = 0; j < word; ++j) row[j] += 0.0f;
      for (std::int64_t j = word; j < computed; ++j) row[j] += kMinusInfinity;
      std::fill(row + computed, row + n, kMinusInfinity);
    }
    const std::int64_t count = rows - skip;
    at::Tensor values = candidates.scores.narrow(0, begin, count);
    at::Tensor indices = candidates.indices.narrow(0, begin, count);
    at::topk_out(values, indices, block.narrow(0, skip, count), k, 1, /*largest=*/true, /*sorted=*/false);
    begin += count;
  }
  return candidates;
}

}  // namespace corvane
