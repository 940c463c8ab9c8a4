#pragma once

// The loaded language identifier (LangIDPlan::Impl): a character-level bidirectional LSTM
// classifier whose per-character tag scores are summed over the whole text. Private to the
// language identifier's sources and tests.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/model_bundle.h"
#include "models/shared/json_cursor.h"
#include "models/shared/lstm_stack.h"
#include "models/shared/model_assets.h"
#include "models/shared/model_plan.h"
#include "models/text/langid_plan.h"

namespace corvane {

// A text as the network reads it: one character id per code point.
using EncodedText = std::vector<std::int64_t>;

struct LangIDPlan::Impl {
  std::shared_ptr<const ModelBundle> bundle;  // first: destroyed last
  UnitIdMap char_to_idx;                      // one code point's bytes -> id; also "UNK", "<PAD>"
  std::vector<std::string> tags;              // tag id -> language code
  TensorTable tensors;                        // every tensor of the bundle, viewed in place
  std::vector<at::Tensor> lstm_weights_list;  // "lstm.": 8 per layer, in libtorch's flat order
  at::Tensor default_mask;                    // zeros, one per tag: every tag allowed
  std::int64_t unk_id = 0;
  std::int64_t pad_id = 0;
  std::int64_t num_layers = 0;
  std::int64_t embedding_dim = 0;
  std::int64_t hidden_dim = 0;

  // What the network computes with: the weights as 32-bit floats (the mapped views themselves
  // when the bundle stores float32, converted copies otherwise).
  at::Tensor embedding;                 // [characters, embedding_dim]
  // One LSTM per layer and direction (layer by layer, forward first) on the shared kernel,
  // which computes every text as it would alone.
  std::vector<std::unique_ptr<const LstmStack>> direction_lstms;
  at::Tensor tag_weight;                // [tags, 2 hidden_dim]
  at::Tensor tag_bias;                  // [tags]

  Impl(std::filesystem::path path, bool verify_checksums);

  // Loading: the configuration and the character and tag tables; the sizes of every tensor the
  // network reads ("LangID tensor has an unexpected shape: '<name>'") and the LSTM parameter
  // list; the float32 working tensors and the recurrences.
  void load_assets(const JsonCursor& assets);
  static std::int64_t positive_config_int(const JsonCursor& config, std::string_view key);
  void check_tensors();
  void build_network();
  // The view of that name; LangIDModelError "missing LangID weight: '<name>'".
  const at::Tensor& tensor(std::string_view name) const;
  const std::vector<at::Tensor>& lstm_weights() const { return lstm_weights_list; }

  // Inference.
  EncodedText encode(std::string_view text) const;
  // 0 for every allowed tag, minus infinity for the others; the default mask for an empty
  // subset. LangIDModelError when the subset names none of the tags.
  at::Tensor language_mask(const std::vector<std::string>& subset) const;
  // The tag id of each text at `positions` of `texts` (all of one length), in that order.
  std::vector<std::int64_t> forward(const std::vector<EncodedText>& texts,
                                    std::span<const std::size_t> positions,
                                    const at::Tensor& mask) const;
  std::vector<std::string> identify_many(const std::vector<std::string>& texts,
                                         const std::vector<std::string>& subset) const;

  // The network. A text's tag scores come from its summed output: the top layer's states
  // (forward then backward, 2 hidden_dim values) added up over its characters.
  //
  // The most characters one forward pass takes, and the longest text that runs in one pass:
  // a pass's buffers grow with its characters times the network's widths.
  std::size_t characters_per_pass() const;
  // The summed outputs of equal-length texts, one pass: [rows, 2 hidden_dim], double.
  at::Tensor summed_outputs(const std::vector<EncodedText>& texts,
                            std::span<const std::size_t> positions) const;
  // The summed output of one text [1, 2 hidden_dim], double, computed segment by segment
  // (langid_segments.cpp): the memory it takes grows with `segment_length`, not with the text.
  at::Tensor summed_output_in_segments(const EncodedText& ids, std::size_t segment_length) const;
  // The embedded characters [rows, steps, embedding_dim] of ids [rows, steps].
  at::Tensor embed(const at::Tensor& ids) const;
  // The top layer's output [rows, steps, 2 hidden_dim] of embedded texts of equal length.
  at::Tensor run_lstm(const at::Tensor& embedded) const;
  // One direction of one layer over input [rows, steps, width] from the state (h, c), each
  // [1, 1 or rows, hidden_dim] or undefined (zero), which it replaces with the state after the
  // last step (the first one for the reverse direction): the output [rows, steps, hidden_dim]
  // float32, in the input's order.
  at::Tensor run_direction(std::int64_t layer, bool reverse, const at::Tensor& input,
                           at::Tensor& h, at::Tensor& c) const;
  // The tag ids of summed outputs [rows, 2 hidden_dim] (double) of texts of `steps`
  // characters.
  std::vector<std::int64_t> best_tags(const at::Tensor& sums, std::int64_t steps,
                                      const at::Tensor& mask) const;
};

// Texts with their lengths grouped for the network: one group per distinct length, shortest
// first, positions ascending within a group, each group cut into batches of at most
// `max_characters` characters (but at least one text). Every position appears exactly once.
std::vector<std::vector<std::size_t>> exact_length_batches(std::span<const std::size_t> lengths,
                                                           std::size_t max_characters);

// The index of the largest of `scores` among the entries whose `allowed` flag is set: the
// lowest such index among equal maxima, NaN never winning against a number (an allowed entry
// wins even when every allowed score is NaN). -1 when nothing is allowed.
std::int64_t best_allowed_score(std::span<const double> scores, std::span<const float> mask);

}  // namespace corvane
