#pragma once

// Shape checks and recurrences shared by the tagger's and the parser's loaders. libtorch's fused
// LSTM kernels take their parameters' sizes on trust (a short tensor would be read past its end
// in the mapping), so every tensor the encoder runs is checked against the sizes the
// configuration implies before anything runs. Sizes derived from the configuration are given as
// optionals: a width whose arithmetic overflowed is nothing, and matches no tensor.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "models/syntax/encoder_lstm.h"
#include "models/syntax/highway_lstm.h"

namespace corvane {

class EncoderShapes {
 public:
  using Lookup = std::function<const at::Tensor&(const std::string& name)>;
  // `fail(name)` throws the model's own error naming the tensor.
  using Fail = std::function<void(const std::string& name)>;

  EncoderShapes(Lookup lookup, Fail fail) : lookup_(std::move(lookup)), fail_(std::move(fail)) {}

  // The tensor must have exactly these sizes (its rank is compared first).
  void expect(const std::string& name,
              std::initializer_list<std::optional<std::int64_t>> sizes) const;
  // Size d of a tensor that must have the given rank.
  std::int64_t dimension(const std::string& name, std::int64_t rank, std::int64_t d) const;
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

 private:
  Lookup lookup_;
  Fail fail_;
};

// "<name>.<kind>.<layer>." as the HighwayLSTM's tensors are named.
std::string highway_prefix(const std::string& name, const char* kind, std::int64_t layer);

}  // namespace corvane
