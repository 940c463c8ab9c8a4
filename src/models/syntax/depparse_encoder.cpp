// The parser's input rows and their encoding: per word the projected pretrained embedding, the
// word and lemma embeddings, the tag embedding twice (the second copy stands where a feature
// embedding would), the character part and the transformer part, after a leading root row; then
// the shared HighwayLSTM over length-sorted batches of sentences.
#include <string>
#include <vector>

#include <ATen/ops/add.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/index_select.h>

#include "core/call_interruption.h"
#include "core/errors.h"
#include "core/unicode_case.h"
#include "models/shared/word_place.h"
#include "models/syntax/depparse_model.h"
#include "models/syntax/sentence_batches.h"
#include "models/syntax/word_keys.h"

namespace corvane {
namespace {

constexpr std::int64_t kEmptyId = 2;
constexpr std::int64_t kRootId = 3;

at::Tensor id_tensor(const std::vector<std::int64_t>& ids) {
  return at::from_blob(const_cast<std::int64_t*>(ids.data()),
                       {static_cast<std::int64_t>(ids.size())}, at::kLong);
}

at::Tensor stacked(std::vector<at::Tensor> parts) {
  return parts.size() == 1 ? parts[0] : at::cat(parts, 0);
}

const std::string& tag_or_blank(const std::optional<std::string>& tag) {
  static const std::string blank = "_";
  return tag ? *tag : blank;
}

}  // namespace

// The rows that depend on the word form alone, once per distinct folded form of the call, with
// the root's row last: the pretrained and word parts side by side, and the character part.
struct DepparsePlan::Impl::FormRows {
  at::Tensor pretrained_and_word;  // [forms + 1, transformed_dim + word_emb_dim]
  at::Tensor characters;           // [forms + 1, transformed_dim]; undefined with language models
  std::vector<std::int64_t> form_of;    // per word of every sentence, one after another
  std::vector<std::size_t> first_word;  // per sentence, its first word's place in form_of
  std::int64_t root = 0;                // the root's row
};

std::vector<DepparseWordInput> DepparsePlan::Impl::collect_inputs(const WordSequence& words) {
  std::vector<DepparseWordInput> inputs;
  inputs.reserve(words.size());
  bool tagged = false;
  for (std::uint64_t i = 0; i < words.size(); ++i) {
    const Word word = words.at(static_cast<std::int64_t>(i));
    DepparseWordInput input;
    input.text = word.text();
    input.lemma = word.lemma();
    input.upos = word.upos();
    input.xpos = word.xpos();
    input.feats = word.feats();
    tagged = tagged || input.upos || input.xpos;
    inputs.push_back(std::move(input));
  }
  // The tagger may leave a word without UPOS and XPOS (it predicted "_" for both); such a word
  // is read with "_" for each, as a word missing one of them is. A sentence in which no word
  // has either was never tagged; the note names it by its first word.
  if (!inputs.empty() && !tagged)
    throw with_note<DepparseModelError>("POS must run before depparse", word_place(words.at(0)));
  return inputs;
}

std::vector<std::int64_t> DepparsePlan::Impl::xpos_ids(
    const std::optional<std::string>& xpos) const {
  const std::string& key = tag_or_blank(xpos);
  if (!composite_xpos) {
    if (key == "_" && xpos_ignore) return {kEmptyId};
    return {lookup_unit_id(xpos_vocab, key)};
  }
  const std::vector<std::string> pieces = split_composite_tag(key, xpos_separator);
  std::vector<std::int64_t> ids;
  ids.reserve(composite_xpos_vocabs.size());
  for (std::size_t k = 0; k < composite_xpos_vocabs.size(); ++k)
    ids.push_back(k < pieces.size() ? lookup_unit_id(composite_xpos_vocabs[k], pieces[k])
                                    : kEmptyId);
  return ids;
}

DepparsePlan::Impl::FormRows DepparsePlan::Impl::form_rows(
    std::span<const std::vector<DepparseWordInput>> sentences) const {
  FormRows rows;
  std::vector<std::string> folded;
  for (std::size_t s = 0; s < sentences.size(); ++s) {
    rows.first_word.push_back(folded.size());
    for (std::size_t w = 0; w < sentences[s].size(); ++w) {
      folded.push_back(normalize_repeated_punct(sentences[s][w].text));
      // Documents hold no empty word; a list of sentences handed to the parser may.
      if (!use_charlm && folded.back().empty())
        throw with_note<DepparseModelError>("depparse cannot encode an empty word",
                                            listed_word_place(s, w) + " is empty");
    }
  }
  WordTypeRows forms = encoder.type_rows(folded);
  rows.root = forms.word.size(0);
  const std::vector<std::int64_t> root = {kRootId};
  rows.pretrained_and_word =
      at::cat({at::cat({forms.pretrained, encoder.pretrained_rows(root)}, 0),
               at::cat({forms.word, encoder.word_rows(root)}, 0)},
              1);
  if (!use_charlm) {
    const std::vector<std::vector<std::int64_t>> root_characters = {root};
    rows.characters = at::cat({forms.characters, encoder.character_rows(root_characters)}, 0);
  }
  rows.form_of = std::move(forms.type_of);
  return rows;
}

at::Tensor DepparsePlan::Impl::embed_words(
    const FormRows& forms, std::span<const std::size_t> batch,
    std::span<const std::vector<DepparseWordInput>> sentences,
    std::span<const LanguageModelRows> charlm_rows) const {
  std::vector<std::int64_t> form_ids, lemma_ids, upos_ids;
  std::vector<std::vector<std::int64_t>> xpos_columns(xpos_embeddings.size());
  for (const std::size_t i : batch) {
    form_ids.push_back(forms.root);
    lemma_ids.push_back(kRootId);
    upos_ids.push_back(kRootId);
    for (auto& column : xpos_columns) column.push_back(kRootId);
    const auto& words = sentences[i];
    for (std::size_t w = 0; w < words.size(); ++w) {
      form_ids.push_back(forms.form_of[forms.first_word[i] + w]);
      const std::string& lemma = tag_or_blank(words[w].lemma);
      lemma_ids.push_back(
          lookup_unit_id(lemma_vocab, lemma_lower ? unicode_lower(lemma) : lemma));
      upos_ids.push_back(lookup_unit_id(upos_vocab, tag_or_blank(words[w].upos)));
      const std::vector<std::int64_t> xpos = xpos_ids(words[w].xpos);
      for (std::size_t k = 0; k < xpos_columns.size(); ++k) xpos_columns[k].push_back(xpos[k]);
    }
  }
  const at::Tensor forms_index = id_tensor(form_ids);
  at::Tensor pos = at::embedding(upos_embedding, id_tensor(upos_ids));
  for (std::size_t k = 0; k < xpos_embeddings.size(); ++k)
    pos = at::add(pos, at::embedding(xpos_embeddings[k], id_tensor(xpos_columns[k])));

  std::vector<at::Tensor> parts = {at::index_select(forms.pretrained_and_word, 0, forms_index),
                                   at::embedding(lemma_embedding, id_tensor(lemma_ids)), pos,
                                   pos};
  if (use_charlm) {
    std::vector<at::Tensor> forward, backward;
    for (const LanguageModelRows& rows : charlm_rows) {
      forward.push_back(rows.forward);
      backward.push_back(rows.backward);
    }
    parts.push_back(stacked(std::move(forward)));
    parts.push_back(stacked(std::move(backward)));
  } else {
    parts.push_back(at::index_select(forms.characters, 0, forms_index));
  }
  if (use_transformer) {
    // The first subword position's row is the root's; the last position's row is dropped.
    std::vector<at::Tensor> rows;
    for (const std::size_t i : batch) {
      std::vector<std::string> texts;
      texts.reserve(sentences[i].size());
      for (const DepparseWordInput& word : sentences[i]) texts.push_back(word.text);
      const at::Tensor encoded = encoder.transformer_rows(texts, /*keep_endpoints=*/true);
      rows.push_back(encoded.narrow(0, 0, encoded.size(0) - 1));
    }
    parts.push_back(stacked(std::move(rows)));
  }
  return at::cat(parts, 1);
}

std::vector<at::Tensor> DepparsePlan::Impl::encode_batch(
    std::span<const std::vector<DepparseWordInput>> sentences,
    const std::vector<LanguageModelRows>* charlm_rows) const {
  std::vector<std::int64_t> rows;
  rows.reserve(sentences.size());
  for (const auto& words : sentences)
    rows.push_back(words.empty() ? 0 : static_cast<std::int64_t>(words.size()) + 1);
  const auto batches = length_sorted_batches(rows, SentenceBatchLimits{.max_positions = batch_size});

  std::vector<at::Tensor> encoded(sentences.size());
  if (batches.empty()) return encoded;
  const FormRows forms = form_rows(sentences);
  std::vector<std::int64_t> lengths;
  std::vector<std::vector<std::string>> word_lists;
  for (const auto& batch : batches) {
    interruption_point();
    lengths.clear();
    for (const std::size_t i : batch) lengths.push_back(rows[i]);
    std::vector<LanguageModelRows> batch_charlm;
    if (use_charlm) {
      if (charlm_rows != nullptr) {
        for (const std::size_t i : batch) batch_charlm.push_back((*charlm_rows)[i]);
      } else {
        // The root row is the language models' row of a line feed before the words.
        word_lists.clear();
        for (const std::size_t i : batch) {
          std::vector<std::string>& list = word_lists.emplace_back();
          list.reserve(sentences[i].size() + 1);
          list.emplace_back("\n");
          for (const DepparseWordInput& word : sentences[i]) list.push_back(word.text);
        }
        // The backward rows that a tagger left for these words are taken, not recomputed.
        batch_charlm = encoder.language_model_rows(word_lists);
      }
    }
    const at::Tensor stacked_rows = encoder.encode_stacked(
        embed_words(forms, batch, sentences, batch_charlm), lengths);
    std::int64_t offset = 0;
    for (std::size_t j = 0; j < batch.size(); ++j) {
      encoded[batch[j]] = stacked_rows.narrow(0, offset, lengths[j]).contiguous().unsqueeze(0);
      offset += lengths[j];
    }
  }
  return encoded;
}

at::Tensor DepparsePlan::Impl::encode_sentence(const std::vector<DepparseWordInput>& words) const {
  return encode_batch(std::span(&words, 1))[0];
}

}  // namespace corvane
