// The tagger's bidirectional LSTM runs on padded batches of sentences whose lengths differ.
// The rows are packed, so that no padding enters either direction's recurrence: each row's
// backward direction starts at its own last position.
//
// It runs on libtorch's LSTM rather than the shared vectorised kernel (which the character
// BiLSTM uses): for the tagger's shapes (input 300 to 2,148 wide, hidden 256, up to 64
// sentences) libtorch's, whose input products are one large matrix product over every step of
// every row, measured 1.2 to 1.5 times as fast.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include <ATen/ops/_pack_padded_sequence.h>
#include <ATen/ops/_pad_packed_sequence.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/index_select.h>
#include <ATen/ops/lstm.h>

#include "models/analysis/ner_model.h"

namespace corvane {

at::Tensor run_tagger_lstm(const NERTaggerLstm& recurrence, const at::Tensor& input,
                           std::span<const std::int64_t> lengths) {
  const std::int64_t rows = input.size(0);
  const std::int64_t steps = input.size(1);
  const std::int64_t states = 2 * recurrence.layers;
  const at::Tensor h0 = recurrence.h0.expand({states, rows, recurrence.hidden}).contiguous();
  const at::Tensor c0 = recurrence.c0.expand({states, rows, recurrence.hidden}).contiguous();
  const bool full = std::all_of(lengths.begin(), lengths.end(),
                                [steps](std::int64_t length) { return length == steps; });
  if (full) {
    return std::get<0>(at::lstm(input, {h0, c0}, recurrence.parameters, /*has_biases=*/true,
                                recurrence.layers, /*dropout=*/0.0, /*train=*/false,
                                /*bidirectional=*/true, /*batch_first=*/true));
  }

  // Packing takes the rows longest first.
  std::vector<std::int64_t> order(static_cast<std::size_t>(rows));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return lengths[a] > lengths[b]; });
  std::vector<std::int64_t> sorted_lengths;
  sorted_lengths.reserve(order.size());
  for (const std::int64_t row : order) sorted_lengths.push_back(lengths[row]);
  const bool in_order = std::is_sorted(order.begin(), order.end());
  const at::Tensor row_order =
      at::from_blob(order.data(), {rows}, at::kLong);
  const at::Tensor sorted_input = in_order ? input : at::index_select(input, 0, row_order);

  const auto [data, batch_sizes] = at::_pack_padded_sequence(
      sorted_input, at::from_blob(sorted_lengths.data(), {rows}, at::kLong), true);
  const at::Tensor packed_output =
      std::get<0>(at::lstm(data, batch_sizes, {h0, c0}, recurrence.parameters,
                           /*has_biases=*/true, recurrence.layers, /*dropout=*/0.0,
                           /*train=*/false, /*bidirectional=*/true));
  at::Tensor output = std::get<0>(at::_pad_packed_sequence(packed_output, batch_sizes,
                                                           /*batch_first=*/true,
                                                           /*padding_value=*/0.0, steps));
  if (in_order) return output;
  std::vector<std::int64_t> inverse(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) inverse[static_cast<std::size_t>(order[i])] = static_cast<std::int64_t>(i);
  return at::index_select(output, 0, at::from_blob(inverse.data(), {rows}, at::kLong));
}

}  // namespace corvane
