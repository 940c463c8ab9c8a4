#pragma once

// The loaded tokenizer (TokenizerPlan::Impl): a character labeller of two stacked bidirectional
// LSTMs over character embeddings and unit features. Private to the tokenizer's sources.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/document.h"
#include "core/model_bundle.h"
#include "models/shared/json_cursor.h"
#include "models/shared/lstm_kernel.h"
#include "models/shared/model_assets.h"
#include "models/shared/model_plan.h"
#include "models/text/text_units.h"
#include "models/text/tokenizer_plan.h"
#include "models/text/unit_features.h"

namespace corvane {

// Unit labels: 0 inside a token, 1 token end, 2 token and sentence end, 3 multi-word-token end,
// 4 multi-word-token and sentence end.
using TokenizerLabel = std::int64_t;
using LabelVector = std::vector<TokenizerLabel>;

// No network pass runs over more units than this; longer paragraphs are cut into windows.
inline constexpr std::size_t kTokenizerWindow = 1000;

// What building a document reads of the tokenizer besides the labels.
struct TokenBuildRules {
  bool colon_semicolon_end_sentences = false;  // the "la_ittb" rule
  bool remove_spaces_in_tokens = false;        // languages "zh*", "ja*", "ko*"
  std::string language;                        // the bundle's language, set on the document
};

struct TokenizerPlan::Impl {
  std::shared_ptr<const ModelBundle> bundle;  // first: destroyed last
  UnitIdMap unit2id;
  TensorTable tensors;
  std::vector<at::Tensor> rnn_params;   // "rnn.": weight_ih, weight_hh, bias_ih, bias_hh, x2
  std::vector<at::Tensor> rnn2_params;  // "rnn2.", same order
  // The two recurrences over those parameters, from zero initial states.
  std::unique_ptr<const LstmKernel> rnn;
  std::unique_ptr<const LstmKernel> rnn2;
  UnitFeatureSettings features;  // feat_funcs, feat_dim, dictionary window and lexicon sets
  std::int64_t pad_id = 0;
  std::int64_t unk_id = 1;
  std::int64_t emb_dim = 0;  // read and kept; the network takes its width from the embedding
  std::int64_t hidden_dim = 0;
  std::int64_t rnn_layers = 0;
  std::int64_t batch_size = 32;
  bool hierarchical = false;
  bool use_mwt = false;
  bool skip_newline = false;
  double hier_invtemp = 0.0;
  std::string shorthand;
  std::string lang;

  Impl(std::filesystem::path path, bool verify_checksums);
  // Loading: the configuration, dictionary features and vocabulary; the required tensors, the
  // bounds on the sizes and every shape the network reads; the two recurrences.
  void load_assets(const JsonCursor& assets);
  void check_tensors() const;
  void build_recurrences();
  // The first LSTM's input width: embedding columns and unit features.
  std::int64_t first_input_size() const;

  // The weight of that name; TokenizerModelError "missing tokenizer weight: '<name>'".
  const at::Tensor& tensor(std::string_view name) const;
  bool has_feature(std::string_view name) const { return features.has_feature(name); }

  std::vector<float> unit_features(const Paragraph& paragraph) const;
  std::vector<std::int64_t> unit_ids(const Paragraph& paragraph) const;

  // Network passes. A row is one sequence's unit ids and row-major features; rows come
  // longest first.
  struct NetworkRow {
    std::span<const std::int64_t> ids;
    std::span<const float> features;
  };
  std::vector<LabelVector> run_network(std::span<const NetworkRow> rows) const;
  LabelVector predict_window(const Paragraph& paragraph, std::span<const std::int64_t> ids,
                             std::span<const float> unit_features, std::size_t start,
                             std::size_t length) const;
  LabelVector predict_paragraph(const Paragraph& paragraph) const;
  std::vector<LabelVector> predict_batch(std::span<const Paragraph* const> paragraphs) const;
  std::vector<LabelVector> predict_paragraphs(std::span<const Paragraph* const> paragraphs) const;

  // Documents.
  TokenBuildRules build_rules() const;
  Document process(const Document& document) const;
  std::vector<Document> process_many(const std::vector<Document>& documents) const;
};

// A new document over the text of `source` whose sentences, tokens and words follow the labels
// of its paragraphs. Throws TokenizerModelError when the label vectors do not fit.
Document build_tokenized_document(const Document& source, const std::vector<Paragraph>& paragraphs,
                                  const std::vector<LabelVector>& labels,
                                  const TokenBuildRules& rules);

// Forces a paragraph's last label to end a sentence (0, 1 -> 2; 3 -> 4).
void force_sentence_end(LabelVector& labels);

}  // namespace corvane
