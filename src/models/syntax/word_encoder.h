#pragma once

// The word encoder of the tagger and the parser. It turns the words of sentences into one vector
// per word that sees the whole sentence, in two stages:
//
//   1. input rows: each model concatenates parts made here (the word embedding, the projected
//      pretrained embedding, the character part, the transformer part) with parts of its own
//      (the parser's lemma and tag embeddings and its leading root row), in its own order;
//   2. the HighwayLSTM over the rows of a batch of sentences.
//
// The character part comes from the plan's small character model, or from a forward and a
// backward character language model. The language models' rows are a stage of their own
// (language_model_rows): word lists in, one pair of row matrices per list out, so that a caller
// may compute them once and hand the same rows to several models.
//
// Words are looked up by their folded form (normalize_repeated_punct); the language models and
// the transformer read the words as stored. The encoder only reads its tensors, which view the
// bundle's read-only mapping; it opens no inference guard of its own (its callers hold one).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "models/shared/char_lm.h"
#include "models/shared/char_lm_handle.h"
#include "models/shared/json_cursor.h"
#include "models/shared/model_assets.h"
#include "models/shared/row_linear.h"
#include "models/syntax/character_model.h"
#include "models/syntax/highway_lstm.h"

namespace corvane {

class TransformerAsset;
class ModelBundle;

// The rows that the forward and the backward language model give the words of one list,
// [words, hidden size of that model] each, as the models return them (not projected).
struct LanguageModelRows {
  at::Tensor forward;
  at::Tensor backward;
};

// The distinct word forms among the words of a call and the rows that depend on the form alone,
// computed once per form: the word embedding, the projected pretrained embedding and, without
// language models, the character model's vector.
struct WordTypeRows {
  std::vector<std::int64_t> type_of;  // per word, the index of its form
  at::Tensor word;                    // [forms, word_emb_dim]
  at::Tensor pretrained;              // [forms, transformed_dim]
  at::Tensor characters;              // [forms, transformed_dim]; undefined with language models
};

struct WordEncoder {
  UnitIdMap word_vocab;
  UnitIdMap char_vocab;
  UnitIdMap pretrain_vocab;
  bool word_lower = false;  // the word vocabulary holds lower-cased words

  at::Tensor word_embedding;         // [words, word_emb_dim]
  at::Tensor pretrained_embedding;   // [pretrained words, pretrained width]
  RowLinear pretrained_projection;   // [transformed_dim, pretrained width], no bias
  std::optional<CharacterModel> characters;  // without language models
  CharLMPtr forward_charlm;                  // with them
  CharLMPtr backward_charlm;
  std::unique_ptr<TransformerAsset> transformer;  // when the model has one
  std::vector<HighwayLayer> highway_layers;

  WordEncoder();
  ~WordEncoder();
  WordEncoder(WordEncoder&&) noexcept;
  WordEncoder& operator=(WordEncoder&&) noexcept;

  bool uses_language_models() const { return forward_charlm != nullptr; }

  // Loads the character language models of `assets.charlm` (the root `assets`), forward under
  // "charmodel_forward.", backward under "charmodel_backward."; `swapped()` must throw the
  // model's own error when the slots hold the wrong directions.
  void load_language_models(const std::shared_ptr<const ModelBundle>& bundle,
                            const JsonCursor& assets, const std::function<void()>& swapped);
  // Loads the transformer of `assets.transformer`.
  void load_transformer(const std::shared_ptr<const ModelBundle>& bundle, const JsonCursor& assets);

  // Ids of one folded word: in the word vocabulary (lower-cased first when the vocabulary is),
  // in the pretrained vocabulary (always lower-cased, spaces as U+00A0), and of each of its code
  // points in the character vocabulary (empty for an empty word). Unknown units give 1.
  std::int64_t word_id(std::string_view folded) const;
  std::int64_t pretrained_id(std::string_view folded) const;
  std::vector<std::int64_t> character_ids(std::string_view folded) const;

  // Parts, one row per id (or per word): [n, word_emb_dim], [n, transformed_dim], and the
  // character model's projected vectors [n, transformed_dim] (every id list non-empty).
  at::Tensor word_rows(std::span<const std::int64_t> ids) const;
  at::Tensor pretrained_rows(std::span<const std::int64_t> ids) const;
  at::Tensor character_rows(std::span<const std::vector<std::int64_t>> words) const;

  // The rows of folded words (none empty when the character model is used), by form.
  WordTypeRows type_rows(std::span<const std::string> folded) const;

  // The language-model stage: CharLM::encode_batch of both models over the lists (sharing rows
  // as each model was told to at load).
  std::vector<LanguageModelRows> language_model_rows(
      const std::vector<std::vector<std::string>>& word_lists) const;

  // Drops the language models' rows that an earlier call left and no other model took.
  void drop_language_model_rows_left() const;

  // TransformerAsset::encode of the words as stored.
  at::Tensor transformer_rows(const std::vector<std::string>& words, bool keep_endpoints) const;

  // The HighwayLSTM over the stacked input rows of several sentences, [sum of lengths, D], the
  // sentences' rows one after another with the given lengths (each at least 1): the encoded
  // rows in the same layout and element type, [sum of lengths, 2H]. The sentences run as one
  // padded batch; each sentence's rows are what it gives alone, bit for bit.
  at::Tensor encode_stacked(const at::Tensor& rows, std::span<const std::int64_t> lengths) const;
};

}  // namespace corvane
