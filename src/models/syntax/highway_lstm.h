#pragma once

// The HighwayLSTM of the tagger and the parser: a stack of single-layer bidirectional LSTMs, each
// layer's output being its LSTM's output plus a gated highway of its input,
//   Y + sigmoid(X Wg^T + bg) * tanh(X Wh^T + bh).
//
// Every step computes a row from that row alone (the LSTM kernel, RowLinear, element-wise loops
// of the engine's own), so a sentence's rows are the same, bit for bit, alone or batched with
// any others, in any order and on any number of intra-op threads. It computes in float32.

#include <cstdint>
#include <span>

#include <ATen/core/Tensor.h>

#include "models/shared/row_linear.h"
#include "models/syntax/encoder_lstm.h"

namespace corvane {

struct HighwayLayer {
  EncoderLstm lstm;  // one bidirectional layer of H units from the layer's stored states
  // The gate's 2H pre-activations, then the highway's 2H: [4H, D] in one product.
  RowLinear gate_and_highway;
};

// Runs every layer over the input rows of several sentences stacked one after another, `rows`
// [sum of lengths, D] with the sentences' lengths (each at least 1): the encoded rows in the
// same layout, [sum of lengths, 2H] float32.
at::Tensor run_highway_lstm(std::span<const HighwayLayer> layers, const at::Tensor& rows,
                            std::span<const std::int64_t> lengths);

}  // namespace corvane
