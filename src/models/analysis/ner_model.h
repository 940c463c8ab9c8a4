#pragma once

// The loaded named-entity recognizer (NERPlan::Impl). Private to the recognizer's sources.
//
// Every weight the tagger reads is kept twice over: the bundle's view in the tensor table, and
// a float32 working tensor (the same view when the bundle stores float32, a converted copy
// otherwise), so that all arithmetic runs in one element type.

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
#include "models/analysis/ner_plan.h"
#include "models/shared/char_lm_handle.h"
#include "models/shared/lstm_stack.h"
#include "models/shared/row_linear.h"
#include "models/shared/model_assets.h"
#include "models/shared/transformer_asset.h"
#include "models/shared/model_plan.h"

namespace corvane {

// A BiLSTM of the recognizer (the character model's, the tagger's) on the shared LSTM kernel,
// which computes every row as it would alone: with its learned initial states
// [2 × layers, 1, hidden] shared by every row.
struct NERLstm {
  std::unique_ptr<const LstmStack> stack;
  at::Tensor h0;
  at::Tensor c0;
};

// One tag set: its classifier and its CRF transitions, float32.
struct NERTagHead {
  at::Tensor weight;       // [tags, input]
  at::Tensor bias;         // [tags]
  at::Tensor transitions;  // [tags, tags], contiguous
};

struct NERPlan::Impl {
  std::shared_ptr<const ModelBundle> bundle;  // first: destroyed last
  TensorTable tensors;
  UnitIdMap word_vocab;
  UnitIdMap delta_vocab;
  UnitIdMap char_vocab;
  // Column k lists the tags of tag set k, position = tag id.
  std::vector<std::vector<std::string>> tag_columns;

  std::int64_t word_emb_dim = 0;
  std::int64_t char_emb_dim = 0;
  std::int64_t char_hidden_dim = 0;
  std::int64_t char_num_layers = 0;
  std::int64_t hidden_dim = 0;
  std::int64_t num_layers = 0;
  std::int64_t predict_tagset = 0;

  bool lowercase = true;
  bool char_lowercase = false;
  bool word_lower = false;   // the word vocabulary's own `lower`
  bool delta_lower = false;  // the delta vocabulary's own `lower`
  bool input_transform = false;
  bool connect_output_layers = false;
  bool charlm = false;
  bool has_transformer = false;

  CharLMPtr forward_charlm;   // with `charlm`
  CharLMPtr backward_charlm;  // with `charlm`
  std::unique_ptr<TransformerAsset> transformer;

  NERLstm char_lstm;  // without `charlm`
  NERLstm tagger_lstm;
  std::vector<NERTagHead> heads;  // one per tag column

  // Float32 working tensors of the embeddings, and the input transform.
  at::Tensor word_embedding;   // [word vocabulary, word_emb_dim]
  at::Tensor delta_embedding;  // [delta vocabulary, word_emb_dim]
  at::Tensor char_embedding;   // [character vocabulary, char_emb_dim], without `charlm`
  RowLinear transform;         // [m, m] with bias, with `input_transform`
  std::int64_t input_width = 0;  // m: the width of the tagger's input

  Impl(std::filesystem::path path, bool verify_checksums);

  // Loading: the configuration gates, vocabularies and tag columns; the character language
  // models and the transformer; the presence of every tensor the tagger reads and its sizes
  // against the vocabularies and the input width; every size the kernels take on trust; the
  // float32 working tensors and the LSTMs.
  void load_assets(const JsonCursor& assets);
  void load_encoders(const JsonCursor& assets);
  void validate_tensors() const;
  void check_run_shapes() const;
  void build_network();
  const at::Tensor& tensor(std::string_view name) const;
  // m, or -1 when the widths of the parts overflow.
  std::int64_t tagger_input_width() const;
  std::vector<at::Tensor> char_lstm_weights() const;
  std::vector<at::Tensor> tagger_lstm_weights() const;

  // Tagging.
  std::string normalize_word(std::string_view token, bool vocabulary_lower,
                             bool replace_spaces) const;
  // The word and delta ids of every token of the sentences, in order.
  struct TokenIds {
    std::vector<std::int64_t> words;
    std::vector<std::int64_t> deltas;
  };
  TokenIds token_ids(std::span<const std::vector<std::string>* const> sentences) const;
  // The tagger input of every token of the sentences, in order: [total tokens, m].
  at::Tensor embed_words(std::span<const std::vector<std::string>* const> sentences) const;
  // The character BiLSTM feature of each token: [tokens, 2 × char_hidden_dim].
  at::Tensor encode_chars(std::span<const std::string* const> tokens) const;
  // One tag list per sentence, in order, each repaired; the sentences run as one batch.
  std::vector<std::vector<std::string>> tag_batch(
      std::span<const std::vector<std::string>* const> sentences) const;
  // The same for any number of sentences, cut into batches of similar lengths.
  std::vector<std::vector<std::string>> tag_sentences(
      std::span<const std::vector<std::string>* const> sentences) const;
  std::vector<std::string> tag(const std::vector<std::string>& tokens) const;
  // Drops the language models' rows that an earlier call left and no other model took.
  void drop_language_model_rows_left() const;

  // Documents.
  Document process(Document document) const;
  std::vector<Document> process_many(std::vector<Document> documents) const;
};

}  // namespace corvane
