#pragma once

// The loaded multi-word-token expander (MWTPlan::Impl). An "mwt" bundle expands a token by one
// of three means, chosen by its configuration: a dictionary of known expansions (with upper- and
// title-case variants), a character classifier that decides before which characters a new word
// begins ("exact pieces"), or the shared character sequence-to-sequence model. Private to the
// expander's sources.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/model_bundle.h"
#include "models/shared/lstm_stack.h"
#include "models/shared/model_assets.h"
#include "models/shared/seq2seq_model.h"
#include "models/shared/model_plan.h"
#include "models/text/mwt_plan.h"

namespace corvane {

struct MWTPlan::Impl {
  std::shared_ptr<const ModelBundle> bundle;  // first: destroyed last
  // Present when neither dict_only nor force_exact_pieces is set.
  std::unique_ptr<const Seq2SeqModel> seq2seq;
  NameMap<std::string> expansions;  // token text -> words separated by spaces
  UnitIdMap unit2id;                // one code point -> character id
  TensorTable tensors;              // viewed only for the classifier

  // The classifier: character embedding, bidirectional LSTM encoder, two-layer split head.
  std::vector<at::Tensor> encoder_params;  // per layer: forward four, then "_reverse" four
  // The recurrence over encoder_params, from zero initial states.
  std::unique_ptr<const LstmStack> encoder;
  at::Tensor embedding;
  at::Tensor hidden_weight;  // output_layer.0
  at::Tensor hidden_bias;
  at::Tensor split_weight;   // output_layer.2: two scores per position (no split, split)
  at::Tensor split_bias;

  std::int64_t vocab_size = 0;  // read and kept; the embedding sets the real size
  std::int64_t hidden_dim = 0;
  std::int64_t num_layers = 0;
  bool dict_only = false;
  bool ensemble_dict = false;
  bool force_exact_pieces = false;

  // The classifier's fixed start and end ids, around a token's character ids.
  static constexpr std::int64_t kStart = 2;
  static constexpr std::int64_t kEnd = 3;

  Impl(std::filesystem::path path, bool verify_checksums);
  // Loading: the configuration, dictionary and vocabulary; the classifier's tensors.
  void load_assets(const JsonCursor& assets);
  void load_classifier();

  // The view of that name; MWTModelError "missing MWT tensor: '<name>'".
  const at::Tensor& tensor(std::string_view name) const;
  std::vector<at::Tensor> lstm_weights() const;

  // The expansion rule: dictionary (when dict_only or ensemble_dict), then the token itself
  // (dict_only), else the classifier (force_exact_pieces), else the cleaned
  // sequence-to-sequence prediction.
  std::string expand(const std::string& token) const;
  // The same rule for many tokens, the model running once over all that reach it.
  std::vector<std::string> expand_many(const std::vector<std::string>& tokens) const;

  // The dictionary with case variants: exact, all upper case, title case.
  std::optional<std::string> lookup_expansion(const std::string& token) const;

  // The classifier: the token with a space before every character where a word begins,
  // trimmed of spaces at both ends.
  std::string expand_exact_pieces(const std::string& token) const;
  std::vector<std::string> expand_exact_pieces_many(const std::vector<std::string>& tokens) const;
  // Split decisions [rows, steps] for padded id rows [rows, steps] of the given lengths
  // (meaningless past each length).
  at::Tensor split_flags(const at::Tensor& ids, std::span<const std::int64_t> lengths) const;

  // The sequence-to-sequence path, cleaned.
  std::vector<std::string> expand_with_seq2seq(const std::vector<std::string>& tokens) const;

  Document process(Document document) const;
};

// A sequence-to-sequence prediction made usable as an expansion: the special units "<PAD>",
// "<UNK>", "<SOS>" and "<EOS>" removed (in that order); the result when something with a space
// is left, else the token itself.
std::string clean_seq2seq_expansion(std::string predicted, const std::string& token);

}  // namespace corvane
