#pragma once

// The recurrences of the word encoder (the character LSTM and the HighwayLSTM layers), behind
// one function so that their implementation can change without touching the models.

#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

// One LSTM layer over a padded, batch-first input x [B, T, I] whose rows have the given lengths
// (descending, the first equal to T): `params` is libtorch's flat list for the layer (weight_ih,
// weight_hh, bias_ih, bias_hh, forward direction first, then the reverse direction when
// `bidirectional`); h0 and c0 [directions, 1, H] are the initial states of every row. Returns
// [B, T, directions * H]; the values past a row's length are unspecified. The weights are only
// read (they may be views of read-only mapped memory).
at::Tensor run_lstm_layer(const at::Tensor& x, std::span<const std::int64_t> lengths,
                          const std::vector<at::Tensor>& params, const at::Tensor& h0,
                          const at::Tensor& c0, bool bidirectional);

}  // namespace corvane
