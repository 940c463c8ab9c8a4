#pragma once

// Shape checks and recurrences shared by the tagger's and the parser's loaders: every tensor the
// encoder runs is checked against the sizes the configuration implies before anything runs.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "models/shared/tensor_shapes.h"
#include "models/syntax/encoder_lstm.h"
#include "models/syntax/highway_lstm.h"

namespace corvane {

class EncoderShapes : public TensorShapes {
 public:
  using TensorShapes::TensorShapes;

  // The four tensors of one LSTM direction (prefix + kind + "_l0" + suffix).
  void expect_lstm(const std::string& prefix, const std::string& suffix, std::int64_t input,
                   std::int64_t hidden) const;
  // The character model's LSTM, states, attention and projection to `projected` columns.
  void expect_character_model(std::int64_t projected) const;
  // The HighwayLSTM named `name` ("taggerlstm", "parserlstm"): states with rows for every
  // layer, and each layer's LSTM, highway and gate over inputs of `input` (layer 0) or 2H.
  void expect_highway(const std::string& name, std::int64_t layers,
                      std::optional<std::int64_t> input, std::int64_t hidden) const;

  // The recurrence of one layer (4 or 8 parameters under `prefix`), the kernel naming the first
  // misfit through `fail`.
  EncoderLstm recurrence(const std::string& prefix, const at::Tensor& h0, const at::Tensor& c0,
                         const LstmShape& shape) const;
  // The layers of a checked HighwayLSTM; layer l starts from rows 2l and 2l + 1 of the stored
  // states (views into the mapping, not copies).
  std::vector<HighwayLayer> highway_layers(const std::string& name, std::int64_t layers,
                                           std::int64_t input, std::int64_t hidden) const;
};

// "<name>.<kind>.<layer>." as the HighwayLSTM's tensors are named.
std::string highway_prefix(const std::string& name, const char* kind, std::int64_t layer);

}  // namespace corvane
