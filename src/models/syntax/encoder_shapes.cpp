/*
 * Checks an encoder's stored LSTM, character-model and HighwayLSTM tensors against the sizes the
 * configuration implies, then builds the runtime recurrences and highway layers from those same
 * tensors. The expect_ methods only verify, through the inherited expect, dimension and fail, so
 * they must pass before recurrence and highway_layers run, which size their work assuming the
 * checks held. Widths derived by multiplication go through checked_mul, so an overflowing width
 * fails a check instead of wrapping.
 */
#include "models/syntax/encoder_shapes.h"

#include <ATen/ops/cat.h>

#include "models/shared/checked_size.h"

namespace corvane {

// For ("taggerlstm", "lstm", 0) this gives "taggerlstm.lstm.0.".
std::string highway_prefix(const std::string& name, const char* kind, std::int64_t layer) {
  return name + "." + kind + "." + std::to_string(layer) + ".";
}

void EncoderShapes::expect_lstm(const std::string& prefix, const std::string& suffix,
                                std::int64_t input, std::int64_t hidden) const {
  // The gate blocks are stacked in one matrix, four of H rows each, so H = 100 needs 400 rows.
  const auto gates = checked_mul(4, hidden);
  expect(prefix + "weight_ih_l0" + suffix, {gates, input});
  expect(prefix + "weight_hh_l0" + suffix, {gates, hidden});
  expect(prefix + "bias_ih_l0" + suffix, {gates});
  expect(prefix + "bias_hh_l0" + suffix, {gates});
}

void EncoderShapes::expect_character_model(std::int64_t projected) const {
  const std::string lstm = "charmodel.charlstm.lstm.";
  // The embedding width and hidden size are read from the stored tensors, so only their agreement
  // with the other tensors is checked, not their values.
  const std::int64_t embedding = dimension("charmodel.char_emb.weight", 2, 1);
  const std::int64_t hidden = dimension(lstm + "weight_hh_l0", 2, 1);
  expect_lstm(lstm, "", embedding, hidden);
  expect("charmodel.charlstm_h_init", {1, 1, hidden});
  expect("charmodel.charlstm_c_init", {1, 1, hidden});
  expect("charmodel.char_attn.weight", {1, hidden});
  expect("trans_char.weight", {projected, hidden});
}

void EncoderShapes::expect_highway(const std::string& name, std::int64_t layers,
                                   std::optional<std::int64_t> input, std::int64_t hidden) const {
  const auto both = checked_mul(2, hidden);
  const auto state_rows = checked_mul(2, layers);
  for (const std::string state : {name + "_h_init", name + "_c_init"}) {
    // The stored states may hold more rows than two per layer, but not fewer; for 3 layers at
    // least 6 rows. An overflowed row count fails as well.
    if (!state_rows || dimension(state, 3, 0) < *state_rows) fail(state);
    // The row count is taken from the tensor itself, so only the last two sizes are fixed here.
    expect(state, {tensor(state).size(0), 1, hidden});
  }
  for (std::int64_t l = 0; l < layers; ++l) {
    // Layer 0 reads the encoder input; each later layer reads the previous layer's bidirectional
    // output of 2H columns.
    const std::optional<std::int64_t> width = l == 0 ? input : both;
    const std::string lstm = highway_prefix(name, "lstm", l) + "lstm.";
    // An input width or 2H that did not fit is reported at the layer's first weight.
    if (!width || !both) fail(lstm + "weight_ih_l0");
    for (const char* suffix : {"", "_reverse"}) expect_lstm(lstm, suffix, *width, hidden);
    for (const char* kind : {"highway", "gate"}) {
      // Highway and gate each map the layer's input to 2H columns.
      expect(highway_prefix(name, kind, l) + "weight", {both, *width});
      expect(highway_prefix(name, kind, l) + "bias", {both});
    }
  }
}

// Names are gathered per direction in the order weight_ih, weight_hh, bias_ih, bias_hh, forward
// first; the loop stops after four names when shape.directions is 1, and takes all eight when it
// is 2. The callback turns the index of a parameter the kernel rejects into its name, falling back
// to the first name for an out-of-range index.
EncoderLstm EncoderShapes::recurrence(const std::string& prefix, const at::Tensor& h0,
                                      const at::Tensor& c0, const LstmShape& shape) const {
  std::vector<std::string> names;
  for (const char* suffix : {"", "_reverse"}) {
    if (names.size() == 4 * static_cast<std::size_t>(shape.directions)) break;
    for (const char* kind : {"weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0"})
      names.push_back(prefix + kind + suffix);
  }
  std::vector<at::Tensor> params;
  for (const std::string& name : names) params.push_back(tensor(name));
  return EncoderLstm(params, h0, c0, shape,
                     [&](std::size_t index) { fail(names[index < names.size() ? index : 0]); });
}

std::vector<HighwayLayer> EncoderShapes::highway_layers(const std::string& name,
                                                        std::int64_t layers, std::int64_t input,
                                                        std::int64_t hidden) const {
  std::vector<HighwayLayer> result;
  result.reserve(static_cast<std::size_t>(layers));
  for (std::int64_t l = 0; l < layers; ++l) {
    // 2 * hidden is not overflow-checked here; this assumes expect_highway already passed for the
    // same arguments.
    const std::int64_t width = l == 0 ? input : 2 * hidden;
    const auto both = [&](const char* suffix) {
      // Gate rows first, highway rows second, both cast to float32, giving the [4H, width] matrix
      // HighwayLayer's RowLinear expects.
      return at::cat({tensor(highway_prefix(name, "gate", l) + suffix).to(at::kFloat),
                      tensor(highway_prefix(name, "highway", l) + suffix).to(at::kFloat)});
    };
    // Layer l takes rows 2l and 2l + 1 of each stored state, one per direction: layer 1 reads rows
    // 2 and 3.
    result.push_back(HighwayLayer{
        recurrence(highway_prefix(name, "lstm", l) + "lstm.",
                   tensor(name + "_h_init").narrow(0, 2 * l, 2),
                   tensor(name + "_c_init").narrow(0, 2 * l, 2),
                   LstmShape{width, hidden, 1, 2}),
        RowLinear(both("weight"), both("bias"))});
  }
  return result;
}

}  // namespace corvane
