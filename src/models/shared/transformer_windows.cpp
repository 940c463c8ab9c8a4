/*
 * Implements the stride rule, the loop that runs windows and copies each window's new rows into
 * one preallocated result, and the check on a package's raw output. The loop relies on nothing
 * about run_window except the row count and width it returns, and it checks both for every window.
 */
#include "models/shared/transformer_windows.h"

#include <algorithm>
#include <utility>

#include <ATen/ops/empty.h>

#include "core/errors.h"

namespace corvane {

std::uint64_t transformer_window_stride(std::uint64_t max_length) {
  // Examples: L = 128 gives max(108, 64) = 108, L = 30 gives max(10, 15) = 15, and L = 9 gives
  // max(0, 4) = 4, which throws.
  const std::uint64_t stride = std::max(max_length > 20 ? max_length - 20 : 0, max_length / 2);
  if (stride < 5) throw TransformerError("transformer model_max_length is too small for overlapping slices");
  return stride;
}

at::Tensor stitch_transformer_windows(
    std::int64_t n, std::uint64_t max_length,
    const std::function<at::Tensor(std::int64_t start, std::int64_t end)>& run_window) {
  // Only sequences longer than max_length get here, so both fit in 64 signed bits.
  const auto length = static_cast<std::int64_t>(max_length);
  const auto stride = static_cast<std::int64_t>(transformer_window_stride(max_length));
  const std::int64_t overlap = length - stride;
  at::Tensor result;
  std::int64_t filled = 0;
  for (std::int64_t start = 0;; start += stride) {
    const std::int64_t end = std::min(n, start + length);
    const at::Tensor window = run_window(start, end);
    // The first window sets the result's width and tensor options. Every later window must have
    // the same width.
    if (!result.defined())
      result = at::empty({n, window.size(1)}, window.options());
    else if (window.size(1) != result.size(1))
      throw TransformerError("AOTInductor transformer hidden size changed across slices");
    // The first window keeps all its rows. Each later window drops its first overlap rows, because
    // the previous window has already filled them.
    const std::int64_t skip = start == 0 ? 0 : overlap;
    if (window.size(0) < skip) throw TransformerError("AOTInductor transformer overlap exceeds final slice");
    const std::int64_t kept = window.size(0) - skip;
    // A window with more rows than ids would write past the result.
    if (kept > n - filled)
      throw TransformerError("AOTInductor transformer slices did not reconstruct the subword sequence");
    result.narrow(0, filled, kept).copy_(window.narrow(0, skip, kept));
    filled += kept;
    // The loop ends at the first window that reaches n. Starts grow by a stride of at least 5, so
    // it always gets there.
    if (end == n) break;
  }
  if (filled != n)
    throw TransformerError("AOTInductor transformer slices did not reconstruct the subword sequence");
  return result;
}

at::Tensor transformer_output_rows(std::vector<at::Tensor> outputs, std::int64_t n) {
  if (outputs.size() != 1) throw TransformerError("AOTInductor transformer must return exactly one tensor");
  at::Tensor output = std::move(outputs.front());
  if (!output.defined() || output.scalar_type() != at::kFloat)
    throw TransformerError("AOTInductor transformer output must be float32");
  if (output.dim() != 3 || output.size(0) != 1 || output.size(1) != n || output.size(2) < 1)
    throw TransformerError("AOTInductor transformer output must have shape [1, subwords, hidden]");
  // squeeze(0) drops the batch dimension. contiguous() supports row-major pointer arithmetic such
  // as rows_as_lists uses.
  return output.squeeze(0).contiguous();
}

}  // namespace corvane
