#pragma once

// The HighwayLSTM of the tagger and the parser: a stack of single-layer bidirectional LSTMs, each
// layer's output being its LSTM's output plus a gated highway of its input,
//   Y + sigmoid(X Wg^T + bg) * tanh(X Wh^T + bh).

#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

#include "models/syntax/encoder_lstm.h"

namespace corvane {

struct HighwayLayer {
  EncoderLstm lstm;  // one bidirectional layer of H units from the layer's stored states
  at::Tensor highway_weight;               // [2H, D]
  at::Tensor highway_bias;                 // [2H]
  at::Tensor gate_weight;                  // [2H, D]
  at::Tensor gate_bias;                    // [2H]
};

// Runs every layer over a padded, batch-first input x [B, T, D] whose rows have the given
// lengths (descending, the first equal to T): [B, T, 2H]. Values past a row's length are
// unspecified; within it, each row is what it would be alone. The recurrences compute in
// float32.
at::Tensor run_highway_lstm(std::span<const HighwayLayer> layers, at::Tensor x,
                            std::span<const std::int64_t> lengths);

}  // namespace corvane
