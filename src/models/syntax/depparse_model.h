#pragma once

// The loaded dependency parser (DepparsePlan::Impl): the shared word encoder over rows that also
// carry the lemma and the tags the tagger wrote, with a leading root row; deep biaffine scorers
// for arcs and relations; tree decoding and relation assignment per sentence.
// Private to the parser's sources, its tests and benchmarks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/document.h"
#include "core/model_bundle.h"
#include "models/syntax/depparse_plan.h"
#include "models/syntax/encoder_shapes.h"
#include "models/syntax/relation_assignment.h"
#include "models/syntax/word_encoder.h"
#include "models/shared/model_plan.h"

namespace corvane {

// What the parser reads of one word.
struct DepparseWordInput {
  std::string text;
  std::optional<std::string> lemma;
  std::optional<std::string> upos;
  std::optional<std::string> xpos;
  std::optional<std::string> feats;  // collected, never embedded
};

// The head (0 the root, k the k-th regular word) and the relation of one word.
struct DepparsePrediction {
  std::int32_t head = 0;
  std::string deprel;

  bool operator==(const DepparsePrediction&) const = default;
};

// One deep biaffine scorer: two ReLU projections of the encoder rows, each with a column of
// ones appended, joined by a bilinear map, S[i, j, o] = [h1_i, 1] W[:, :, o] [h2_j, 1]^T + b[o].
struct DeepBiaffineWeights {
  at::Tensor w1, b1;        // [d, E], [d]
  at::Tensor w2, b2;        // [d, E], [d]
  at::Tensor bilinear;      // [d + 1, d + 1, O]
  at::Tensor bias;          // [O]
  // The bilinear weights with each output's matrix rows side by side, [d + 1, O, d + 1]: the
  // layout in which one product of the dependents' rows gives every output's half-way rows
  // ready for the heads' product (a copy made once at load).
  at::Tensor bilinear_by_output;
};

// The arc log-probabilities [1, N, N] (float32) of a sentence of N - 1 words, and the summary
// of its relation log-probabilities [N, N, R] that the relation choice reads.
struct SentenceScores {
  at::Tensor arcs;
  RelationSummary relations;
  at::Tensor relation_scores;  // [1, N, N, R] float32, kept only when asked for (tests)
};

struct DepparsePlan::Impl {
  std::shared_ptr<const ModelBundle> bundle;  // first: destroyed last
  TensorTable tensors;
  WordEncoder encoder;  // word, pretrained, character or language models, transformer, HighwayLSTM

  UnitIdMap lemma_vocab;
  UnitIdMap upos_vocab;
  UnitIdMap xpos_vocab;                          // plain XPOS
  std::vector<UnitIdMap> composite_xpos_vocabs;  // composite XPOS, by column
  std::vector<std::string> deprel_units;         // relation class c is unit c + 4
  std::uint64_t feature_column_count = 0;

  std::int64_t word_emb_dim = 0;
  std::int64_t tag_emb_dim = 0;
  std::int64_t transformed_dim = 0;
  std::int64_t char_emb_dim = 0;
  std::int64_t char_hidden_dim = 0;
  std::int64_t hidden_dim = 0;
  std::int64_t num_layers = 0;
  std::int64_t batch_size = 5000;  // encoded rows of one batch, counted at its longest sentence
  std::int64_t deep_biaff_hidden_dim = 0;

  std::string xpos_separator;  // composite XPOS
  bool lemma_lower = false;
  bool xpos_ignore = false;  // plain XPOS: "_" is id 2
  bool composite_xpos = false;
  bool linearization = false;
  bool distance = false;
  bool use_charlm = false;
  bool use_transformer = false;

  // Gathered at load.
  at::Tensor lemma_embedding;
  at::Tensor upos_embedding;
  std::vector<at::Tensor> xpos_embeddings;  // one plain table, or one per composite column
  DeepBiaffineWeights unlabeled_scorer;
  DeepBiaffineWeights deprel_scorer;
  DeepBiaffineWeights linearization_scorer;  // when `linearization`
  DeepBiaffineWeights distance_scorer;       // when `distance`
  std::vector<RelationGroup> relation_groups;  // by relation class

  Impl(std::filesystem::path path, bool verify_checksums);

  // The tensor of that name; DepparseModelError "missing depparse tensor: '<name>'".
  const at::Tensor& tensor(std::string_view name) const;

  // Encoder.
  // The inputs of one sentence's regular words; DepparseModelError "POS must run before
  // depparse at sentence <index>, word <id> '<text>'" (the first word) when no word of the
  // sentence has a UPOS or an XPOS.
  static std::vector<DepparseWordInput> collect_inputs(const WordSequence& words);
  // The encoded rows [1, n + 1, 2H] of every sentence in input order, the root row first
  // (undefined for a sentence without words). `charlm_rows`, when given, holds each sentence's
  // language-model rows over "\n" and its words (empty entries for sentences without words);
  // otherwise they are computed here.
  std::vector<at::Tensor> encode_batch(
      std::span<const std::vector<DepparseWordInput>> sentences,
      const std::vector<LanguageModelRows>* charlm_rows = nullptr) const;
  at::Tensor encode_sentence(const std::vector<DepparseWordInput>& words) const;

  // Scoring.
  // A scorer's two projections of X [B, L, E], each with its column of ones: [B, L, d + 1].
  struct BiaffineProjections {
    at::Tensor dependents;
    at::Tensor heads;
  };
  BiaffineProjections project(const DeepBiaffineWeights& scorer, const at::Tensor& x) const;
  // The scorer's outputs [B, count, L, O] for the dependents first .. first + count - 1.
  at::Tensor biaffine_block(const DeepBiaffineWeights& scorer,
                            const BiaffineProjections& projections, std::int64_t first,
                            std::int64_t count) const;
  // The scorer over X [B, L, E]: [B, L, L, O].
  at::Tensor deep_biaffine(const DeepBiaffineWeights& scorer, const at::Tensor& x) const;
  // Arc log-probabilities [B, L, L]; `mask` [B, L] is true at real positions (positions
  // outside it never head a word).
  at::Tensor arc_scores(const at::Tensor& x, const at::Tensor& mask = at::Tensor()) const;
  // Relation log-probabilities [B, count, L, R] of the dependents first .. first + count - 1,
  // from the deprel scorer's projections.
  at::Tensor relation_block(const BiaffineProjections& projections, std::int64_t first,
                            std::int64_t count) const;
  // Dependents whose relation scores are computed at once.
  static constexpr std::int64_t kRelationBlock = 32;
  SentenceScores score_sentence(const std::vector<DepparseWordInput>& words) const;
  // Every encoded sentence scored in length-sorted batches of at most `batch_size` rows: one
  // entry per sentence in input order (arcs undefined for a sentence without words).
  std::vector<SentenceScores> score_batch(
      const std::vector<at::Tensor>& encoded,
      std::span<const std::vector<DepparseWordInput>> sentences,
      bool keep_relation_scores = false) const;

  // The tree and relations of one sentence from its scores; `counts`, when given, receives what
  // the relation repair did.
  std::vector<DepparsePrediction> decode(const std::vector<DepparseWordInput>& words,
                                         const SentenceScores& scores,
                                         RepairCounts* counts = nullptr) const;
  // The whole batched path: one list per sentence in input order.
  std::vector<std::vector<DepparsePrediction>> run_batch(
      std::span<const std::vector<DepparseWordInput>> sentences,
      const std::vector<LanguageModelRows>* charlm_rows = nullptr) const;

  // Documents.
  static void store_predictions(const WordSequence& words,
                                const std::vector<DepparsePrediction>& predictions);
  Document process(Document document) const;
  std::vector<Document> process_many(std::vector<Document> documents) const;

 private:
  void load_assets(const JsonCursor& assets);
  void require_scorer(const std::string& prefix) const;
  void validate_tensors() const;
  std::optional<std::int64_t> input_width() const;
  void check_run_shapes() const;
  void gather_weights();
  EncoderShapes shapes() const;
  DeepBiaffineWeights scorer_weights(const std::string& prefix) const;

  // The input rows of one batch of sentences, stacked in batch order: [sum of (n_i + 1), D].
  struct FormRows;
  FormRows form_rows(std::span<const std::vector<DepparseWordInput>> sentences) const;
  at::Tensor embed_words(const FormRows& forms, std::span<const std::size_t> batch,
                         std::span<const std::vector<DepparseWordInput>> sentences,
                         std::span<const LanguageModelRows> charlm_rows) const;
  std::vector<std::int64_t> xpos_ids(const std::optional<std::string>& xpos) const;
};

}  // namespace corvane
