#pragma once

// The windowing of a transformer encoder, kept apart from the package so that it can be checked
// with any window function: a subword sequence longer than the model's maximum length L runs in
// windows of at most L ids that start `stride` apart, and each subword keeps the row of the
// first window that holds it. Every window after the first therefore sees `L - stride`
// subwords of left context before its first kept row.

#include <cstdint>
#include <functional>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

// The distance between window starts for a maximum length L: the larger of L - 20 (0 when L is
// at most 20) and L / 2. Throws TransformerError "transformer model_max_length is too small for
// overlapping slices" when it is below 5.
std::uint64_t transformer_window_stride(std::uint64_t max_length);

// The rows of a sequence of n subwords, n greater than max_length, from run_window(start, end),
// which returns the rows [n', hidden] of the ids [start, end). Throws TransformerError when a
// window's width differs from the first one's, a window is shorter than the overlap, or the
// windows do not fill exactly n rows.
at::Tensor stitch_transformer_windows(
    std::int64_t n, std::uint64_t max_length,
    const std::function<at::Tensor(std::int64_t start, std::int64_t end)>& run_window);

// The one output of a package call on n ids, checked (exactly one tensor, float32, shape
// [1, n, hidden] with hidden at least 1) and returned as a contiguous [n, hidden] tensor.
// Throws TransformerError.
at::Tensor transformer_output_rows(std::vector<at::Tensor> outputs, std::int64_t n);

}  // namespace corvane
