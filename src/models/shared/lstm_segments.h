#pragma once

// libtorch's dense LSTM over rows of different lengths, for stacks that read in one direction
// only. A dense (padded) batch runs libtorch's fused CPU LSTM, which is faster than its per-step
// products over a packed sequence; with one layer whose input is narrower than its hidden state
// it also computes each row apart from the others (a row came out the same, bit for bit, alone
// or in batches of 1 to 64 rows, on one to four threads; with a second layer, or an input as
// wide as the hidden state, it did not). Padding costs time when the rows' lengths differ
// widely, though; so the rows, longest first, run in segments of steps: each segment runs the
// rows still going at its first step, padded to its last step, and hands its final states to
// the next one. A row never reads the padding of a segment (it reads forward, and its last step
// lies before the padding), so its outputs are those of one dense run over the row alone.
//
// The parameters are only read: they may be views of a read-only mapping.

#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

// Steps [first, end) of the `rows` longest rows.
struct LstmSegment {
  std::int64_t first = 0;
  std::int64_t end = 0;
  std::int64_t rows = 0;

  bool operator==(const LstmSegment&) const = default;
};

// The segments that cover every step of rows of the given lengths (non-increasing, every one
// positive) at the least estimated cost: a step costs as much as `min_rows` rows even when it
// runs fewer (the weights stream through once whatever the rows), and every segment
// `segment_cost` row-steps more (one LSTM call, the states handed on). Contiguous, from step 0
// to lengths[0], each segment's rows those longer than its first step.
std::vector<LstmSegment> plan_lstm_segments(std::span<const std::int64_t> lengths,
                                            std::int64_t min_rows, std::int64_t segment_cost);

// The LSTM of libtorch's flat parameter list `params` (per layer: weight_ih, weight_hh, bias_ih,
// bias_hh; one direction, already checked against the shape) over `input` [B, T, I] whose rows
// are sorted by `lengths`, longest first (each in [1, T]), from `h0`, `c0` [layers, 1, H] shared
// by every row. Returns [B, T, H] in the parameters' element type, zero past each row's length.
// Throws std::invalid_argument when the lengths are not sorted or out of range.
at::Tensor run_lstm_segments(const std::vector<at::Tensor>& params, std::int64_t layers,
                             const at::Tensor& input, std::span<const std::int64_t> lengths,
                             const at::Tensor& h0, const at::Tensor& c0);

}  // namespace corvane
