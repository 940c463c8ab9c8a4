#pragma once

// The loaded part-of-speech tagger (POSPlan::Impl): the shared word encoder, then three heads
// over its rows: UPOS, XPOS (one plain label or composite columns) and morphological features.
// Private to the tagger's sources, its tests and benchmarks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/document.h"
#include "core/model_bundle.h"
#include "models/syntax/biaffine_group.h"
#include "models/syntax/encoder_shapes.h"
#include "models/syntax/pos_plan.h"
#include "models/syntax/word_encoder.h"
#include "models/shared/model_plan.h"

namespace corvane {

// The tags of one word; "_" stands for no value.
struct POSPrediction {
  std::string upos;
  std::string xpos;
  std::string feats;

  bool operator==(const POSPrediction&) const = default;
};

// One morphological feature and its values (id = position).
struct FeatureColumn {
  std::string name;
  std::vector<std::string> units;
};

struct POSPlan::Impl {
  std::shared_ptr<const ModelBundle> bundle;  // first: destroyed last
  TensorTable tensors;
  WordEncoder encoder;  // vocabularies, embeddings, character models, transformer, HighwayLSTM

  std::vector<std::string> upos_units;
  std::vector<std::string> xpos_units;                          // plain XPOS
  std::vector<std::vector<std::string>> composite_xpos_units;  // composite XPOS, by column
  std::vector<FeatureColumn> feature_columns;                   // in byte order of their names
  std::vector<std::size_t> feats_written_order;  // the columns in the order FEATS lists them

  std::int64_t word_emb_dim = 0;
  std::int64_t transformed_dim = 0;
  std::int64_t char_emb_dim = 0;
  std::int64_t char_hidden_dim = 0;
  std::int64_t hidden_dim = 0;
  std::int64_t num_layers = 0;
  std::int64_t tag_emb_dim = 0;
  std::int64_t charlm_transform_dim = 0;
  std::int64_t batch_size = 250;
  std::int64_t batch_maximum_tokens = 5000;

  std::string xpos_separator;  // composite XPOS
  bool xpos_ignore = false;    // plain XPOS: id 2 means no tag
  bool composite_xpos = false;
  bool use_charlm = false;
  bool use_transformer = false;

  // Projections of the language models' rows (charlm_transform_dim > 0), no bias.
  RowLinear forward_charlm_transform;
  RowLinear backward_charlm_transform;

  // The heads' weights, gathered at load.
  at::Tensor upos_hidden_weight, upos_hidden_bias;
  at::Tensor upos_weight, upos_bias;
  at::Tensor upos_embedding;
  at::Tensor xpos_hidden_weight, xpos_hidden_bias;
  at::Tensor feats_hidden_weight, feats_hidden_bias;
  BiaffineGroup xpos_classifiers;   // one plain classifier, or one per composite column
  BiaffineGroup feats_classifiers;  // one per feature column

  Impl(std::filesystem::path path, bool verify_checksums);

  // The order in which FEATS lists the columns' pairs: "Name=Value" items compared without
  // regard to case, as treebanks require, whatever order the model numbers its columns in.
  static std::vector<std::size_t> feats_order(const std::vector<FeatureColumn>& columns);

  // The tensor of that name; POSModelError "missing POS tensor: '<name>'".
  const at::Tensor& tensor(std::string_view name) const;

  // Encoder. The rows of a call's words that depend on the word form alone (word embedding,
  // pretrained part, character model), once per form: [forms, width], and each word's form,
  // the words of all sentences one after another.
  struct WordRows {
    at::Tensor by_form;
    std::vector<std::int64_t> form_of;
    std::vector<std::size_t> first_word;  // per sentence, its first word's place in form_of
  };
  WordRows word_rows(std::span<const std::vector<std::string>> sentences) const;
  // The input rows of the sentences of one batch stacked in batch order, [their words, D];
  // `charlm_rows` holds one entry per sentence of the batch with language models.
  at::Tensor embed_words(const WordRows& words, std::span<const std::size_t> batch,
                         std::span<const std::vector<std::string>> sentences,
                         std::span<const LanguageModelRows> charlm_rows) const;

  // The encoder over many sentences, batch by batch (sorted by length, within the batch
  // limits): `consume` receives each batch's sentence indices, longest first, and their encoded
  // rows stacked in that order, [sum of their words, 2H]. Sentences without words take no part.
  using EncodedBatchConsumer =
      std::function<void(std::span<const std::size_t> batch, const at::Tensor& rows)>;
  void encode_batches(std::span<const std::vector<std::string>> sentences,
                      const EncodedBatchConsumer& consume) const;
  // The encoded rows of every sentence, [n_i, 2H], in input order (undefined without words).
  std::vector<at::Tensor> encode_batch(
      const std::vector<std::vector<std::string>>& sentences) const;

  // Heads over encoder rows X [n, 2H]: one prediction per row, in order.
  std::vector<POSPrediction> decode_heads(const at::Tensor& rows) const;

  // The whole batched path over the word texts of many sentences: one list per sentence, in
  // input order (empty for a sentence without words).
  std::vector<std::vector<POSPrediction>> tag_sentences(
      std::span<const std::vector<std::string>> sentences) const;

  // Documents.
  Document process(Document document) const;
  std::vector<Document> process_many(std::vector<Document> documents) const;

 private:
  void load_assets(const JsonCursor& assets);
  void validate_tensors() const;
  // The width of the HighwayLSTM's input rows; nothing when it does not fit in 64 bits.
  std::optional<std::int64_t> input_width() const;
  void check_run_shapes() const;
  void gather_weights();
  EncoderShapes shapes() const;
};

// Writes one sentence's predictions into its words ("_" clears a field); POSModelError "POS word
// and tag counts disagree" when the counts differ.
void store_pos_predictions(const WordSequence& words,
                           const std::vector<POSPrediction>& predictions);

}  // namespace corvane
