/*
 * Implements the word encoder's lookups and parts. Folded words become ids in the word, pretrained
 * and character vocabularies, and ids become embedding rows. Each distinct form is encoded once
 * and shared by index. Language-model and transformer rows are delegated to the loaded models, and
 * the HighwayLSTM runs over stacked sentence rows. Whether forward_charlm is loaded decides
 * whether character rows come from the character model or from the language models.
 */
#include "models/syntax/word_encoder.h"

#include <ATen/ops/embedding.h>
#include <ATen/ops/from_blob.h>

#include "core/unicode_case.h"
#include "core/utf8.h"
#include "models/shared/char_lm.h"
#include "models/shared/encoder_assets.h"
#include "models/shared/transformer_asset.h"
#include "models/shared/model_plan.h"

namespace corvane {
namespace {

// A read-only id tensor over the caller's ids, valid while they live.
at::Tensor id_tensor(std::span<const std::int64_t> ids) {
  // from_blob wraps the ids without copying and with no deleter, so the tensor must not outlive
  // ids and must never be written through.
  return at::from_blob(const_cast<std::int64_t*>(ids.data()),
                       {static_cast<std::int64_t>(ids.size())}, at::kLong);
}

}  // namespace

// These are defaulted here, where TransformerAsset is complete, because unique_ptr's destructor
// needs the full type.
WordEncoder::WordEncoder() = default;
WordEncoder::~WordEncoder() = default;
WordEncoder::WordEncoder(WordEncoder&&) noexcept = default;
WordEncoder& WordEncoder::operator=(WordEncoder&&) noexcept = default;

void WordEncoder::load_language_models(const std::shared_ptr<const ModelBundle>& bundle,
                                       const JsonCursor& assets,
                                       const std::function<void()>& swapped) {
  CharLMPair models = load_char_lm_pair(bundle, assets.member("charlm"), "charmodel_forward.",
                                        "charmodel_backward.", swapped);
  forward_charlm = std::move(models.forward);
  backward_charlm = std::move(models.backward);
}

void WordEncoder::load_transformer(const std::shared_ptr<const ModelBundle>& bundle,
                                   const JsonCursor& assets) {
  transformer = corvane::load_transformer(bundle, assets);
}

std::int64_t WordEncoder::word_id(std::string_view folded) const {
  // For example, "The" is looked up as "the" only when word_lower is set; otherwise the folded
  // form is used as it stands.
  if (word_lower) return lookup_unit_id(word_vocab, unicode_lower(folded));
  return lookup_unit_id(word_vocab, folded);
}

std::int64_t WordEncoder::pretrained_id(std::string_view folded) const {
  return lookup_unit_id(pretrain_vocab, vocab_key(folded, /*lower=*/true));
}

std::vector<std::int64_t> WordEncoder::character_ids(std::string_view folded) const {
  std::vector<std::int64_t> ids;
  ids.reserve(folded.size());
  std::size_t start = 0;
  bool first = true;
  // Each code point's bytes run from its offset to the next one's.
  walk_utf8(
      folded,
      [&](std::size_t offset, char32_t) {
        // Each code point's id is pushed one step late: at offset k, the previous code point's
        // bytes [start, k) are known. For example, "añ" gives offsets 0 and 1, which yield "a"
        // here and "ñ" after the walk. Invalid UTF-8 throws.
        if (!first) ids.push_back(lookup_unit_id(char_vocab, folded.substr(start, offset - start)));
        first = false;
        start = offset;
      },
      throw_utf8_decode_error);
  // The last code point has no following offset, so it is pushed after the walk; an empty word
  // pushes nothing.
  if (!first) ids.push_back(lookup_unit_id(char_vocab, folded.substr(start)));
  return ids;
}

at::Tensor WordEncoder::word_rows(std::span<const std::int64_t> ids) const {
  return at::embedding(word_embedding, id_tensor(ids));
}

at::Tensor WordEncoder::pretrained_rows(std::span<const std::int64_t> ids) const {
  // The projection's result is cast back to the embedding's element type.
  return pretrained_projection(at::embedding(pretrained_embedding, id_tensor(ids)))
      .to(pretrained_embedding.scalar_type());
}

WordTypeRows WordEncoder::type_rows(std::span<const std::string> folded) const {
  WordTypeRows rows;
  rows.type_of.reserve(folded.size());
  NameMap<std::int64_t> forms;
  std::vector<std::int64_t> word_ids;
  std::vector<std::int64_t> pretrained_ids;
  std::vector<std::vector<std::int64_t>> characters;
  for (const std::string& word : folded) {
    // try_emplace gives each new form the next index, and a repeated form reuses its first one and
    // skips the lookups. For example, ["a", "b", "a"] gives type_of [0, 1, 0] and two rows per
    // part.
    const auto [found, added] =
        forms.try_emplace(word, static_cast<std::int64_t>(word_ids.size()));
    rows.type_of.push_back(found->second);
    if (!added) continue;
    word_ids.push_back(word_id(word));
    pretrained_ids.push_back(pretrained_id(word));
    // Character ids are collected only without language models; otherwise rows.characters stays
    // undefined.
    if (!uses_language_models()) characters.push_back(character_ids(word));
  }
  rows.word = word_rows(word_ids);
  rows.pretrained = pretrained_rows(pretrained_ids);
  if (!uses_language_models()) rows.characters = character_rows(characters);
  return rows;
}

at::Tensor WordEncoder::character_rows(std::span<const std::vector<std::int64_t>> words) const {
  return characters->encode(words);
}

std::vector<LanguageModelRows> WordEncoder::language_model_rows(
    const std::vector<std::vector<std::string>>& word_lists) const {
  std::vector<at::Tensor> forward = forward_charlm->encode_batch(word_lists);
  std::vector<at::Tensor> backward = backward_charlm->encode_batch(word_lists);
  // Entry i of both results pairs up for list i, so each model must return at least one tensor per
  // list.
  std::vector<LanguageModelRows> rows(word_lists.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i] = {std::move(forward[i]), std::move(backward[i])};
  return rows;
}

void WordEncoder::drop_language_model_rows_left() const {
  // Without language models both pointers are null, so there is nothing to drop.
  if (!uses_language_models()) return;
  forward_charlm->drop_rows_left();
  backward_charlm->drop_rows_left();
}

at::Tensor WordEncoder::transformer_rows(const std::vector<std::string>& words,
                                         bool keep_endpoints) const {
  return transformer->encode(words, keep_endpoints);
}

at::Tensor WordEncoder::encode_stacked(const at::Tensor& rows,
                                       std::span<const std::int64_t> lengths) const {
  // The LSTM's output is cast back to the element type of rows.
  return run_highway_lstm(highway_layers, rows, lengths).to(rows.scalar_type());
}

}  // namespace corvane
