#include "models/shared/lstm_segments.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>

#include <ATen/ops/empty.h>
#include <ATen/ops/lstm.h>

namespace corvane {
namespace {

// The estimated cost of a step, in rows: one of hidden 1024 streams 16 MB of weights, which
// bounds its time below until some eight rows ride on each pass over them (one thread: 8 rows
// took 1.4 times as long as one row in the dense run over 250 steps).
constexpr std::int64_t kMinRows = 8;

// An LSTM call's cost beyond its steps, in row-steps (an estimate): the input projection's
// separate product, the copies of the inputs, outputs and states, the fused LSTM's setup.
constexpr std::int64_t kSegmentCost = 64;

// At most this many candidate boundaries for the quadratic search: more distinct lengths than
// that (batches far larger than a model's chunks) are thinned evenly.
constexpr std::size_t kMaxBoundaries = 256;

}  // namespace

std::vector<LstmSegment> plan_lstm_segments(std::span<const std::int64_t> lengths,
                                            std::int64_t min_rows, std::int64_t segment_cost) {
  if (lengths.empty()) return {};
  // Candidate boundaries: step 0 and every distinct length, ascending.
  std::vector<std::int64_t> points{0};
  for (auto length = lengths.rbegin(); length != lengths.rend(); ++length)
    if (*length > points.back()) points.push_back(*length);
  if (points.size() > kMaxBoundaries) {
    std::vector<std::int64_t> thinned;
    const std::size_t last = points.size() - 1;
    for (std::size_t k = 0; k < kMaxBoundaries; ++k)
      thinned.push_back(points[k * last / (kMaxBoundaries - 1)]);
    points = std::move(thinned);
  }
  // The rows still running at a step: a prefix of the sorted rows.
  const auto running = [&](std::int64_t step) {
    return static_cast<std::int64_t>(
        std::partition_point(lengths.begin(), lengths.end(),
                             [step](std::int64_t length) { return length > step; }) -
        lengths.begin());
  };
  // cost[j]: the least cost of covering steps [0, points[j]); from[j]: where its last segment
  // starts. Costs stay far below overflow: steps times rows of real batches.
  const std::size_t count = points.size();
  std::vector<double> cost(count, std::numeric_limits<double>::infinity());
  std::vector<std::size_t> from(count, 0);
  cost[0] = 0;
  for (std::size_t j = 1; j < count; ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      const double rows = static_cast<double>(std::max(running(points[i]), min_rows));
      const double total = cost[i] + static_cast<double>(points[j] - points[i]) * rows +
                           static_cast<double>(segment_cost);
      if (total < cost[j]) {
        cost[j] = total;
        from[j] = i;
      }
    }
  }
  std::vector<LstmSegment> segments;
  for (std::size_t j = count - 1; j > 0; j = from[j])
    segments.push_back({points[from[j]], points[j], running(points[from[j]])});
  std::reverse(segments.begin(), segments.end());
  return segments;
}

at::Tensor run_lstm_segments(const std::vector<at::Tensor>& params, std::int64_t layers,
                             const at::Tensor& input, std::span<const std::int64_t> lengths,
                             const at::Tensor& h0, const at::Tensor& c0) {
  if (input.dim() != 3 || params.size() < 2 || params[1].dim() != 2)
    throw std::invalid_argument("segmented LSTM: input must be [rows, steps, input size]");
  const std::int64_t rows = input.size(0);
  const std::int64_t steps = input.size(1);
  const std::int64_t hidden = params[1].size(1);
  if (static_cast<std::int64_t>(lengths.size()) != rows)
    throw std::invalid_argument("segmented LSTM: one length per row");
  for (std::size_t b = 0; b < lengths.size(); ++b)
    if (lengths[b] < 1 || lengths[b] > steps || (b > 0 && lengths[b] > lengths[b - 1]))
      throw std::invalid_argument(
          "segmented LSTM: lengths must lie in [1, steps], longest first");
  at::Tensor output = at::empty({rows, steps, hidden}, input.options());
  if (rows == 0) return output;

  at::Tensor h, c;
  for (const LstmSegment& segment : plan_lstm_segments(lengths, kMinRows, kSegmentCost)) {
    const std::int64_t span = segment.end - segment.first;
    if (!h.defined()) {
      h = h0.expand({layers, segment.rows, hidden}).contiguous();
      c = c0.expand({layers, segment.rows, hidden}).contiguous();
    } else if (h.size(1) != segment.rows) {
      h = h.narrow(1, 0, segment.rows).contiguous();
      c = c.narrow(1, 0, segment.rows).contiguous();
    }
    const at::Tensor x = input.narrow(0, 0, segment.rows).narrow(1, segment.first, span).contiguous();
    at::Tensor out;
    std::tie(out, h, c) = at::lstm(x, {h, c}, params, /*has_biases=*/true, layers,
                                   /*dropout=*/0.0, /*train=*/false, /*bidirectional=*/false,
                                   /*batch_first=*/true);
    output.narrow(0, 0, segment.rows).narrow(1, segment.first, span).copy_(out);
  }
  // The steps a row ran as padding of its last segment, and those it never ran.
  for (std::int64_t b = 0; b < rows; ++b)
    if (lengths[b] < steps) output[b].narrow(0, lengths[b], steps - lengths[b]).zero_();
  return output;
}

}  // namespace corvane
