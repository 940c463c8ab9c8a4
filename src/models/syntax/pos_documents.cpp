// Tagging sentences and documents: the batched path (input rows, HighwayLSTM and heads once per
// batch of length-sorted sentences) and the writing of the tags into the words.
#include <string>
#include <vector>

#include <ATen/ops/cat.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/index_select.h>
#include <ATen/record_function.h>
#include <c10/core/InferenceMode.h>

#include "core/call_interruption.h"
#include "core/errors.h"
#include "models/shared/document_road.h"
#include "models/shared/torch_errors.h"
#include "models/shared/word_place.h"
#include "models/syntax/pos_model.h"
#include "models/syntax/sentence_batches.h"
#include "models/syntax/word_keys.h"

namespace corvane {
namespace {

// A single part is returned as it is, skipping the concatenation.
at::Tensor stacked(std::vector<at::Tensor> parts) {
  return parts.size() == 1 ? parts[0] : at::cat(parts, 0);
}

std::vector<std::string> word_texts(const WordSequence& words) {
  std::vector<std::string> texts;
  texts.reserve(words.size());
  for (std::uint64_t i = 0; i < words.size(); ++i)
    texts.push_back(words.at(static_cast<std::int64_t>(i)).text());
  return texts;
}

// "_" is what the heads write for an empty tag, so it is stored as no value.
std::optional<std::string> tag_value(const std::string& text) {
  if (text == "_") return std::nullopt;
  return text;
}

}  // namespace

// Builds the word, pretrained and (without language models) character columns once per distinct
// folded form for all sentences, and records where each sentence's words start in the flattened
// list.
POSPlan::Impl::WordRows POSPlan::Impl::word_rows(
    std::span<const std::vector<std::string>> sentences) const {
  WordRows rows;
  std::vector<std::string> folded;
  for (std::size_t s = 0; s < sentences.size(); ++s) {
    // The offset of sentence s's first word among all words: sentences of 3 and 2 words give 0 and
    // 3.
    rows.first_word.push_back(folded.size());
    for (std::size_t w = 0; w < sentences[s].size(); ++w) {
      folded.push_back(normalize_repeated_punct(sentences[s][w]));
      // Documents hold no empty word; a list of sentences handed to the tagger may.
      if (!use_charlm && folded.back().empty())
        throw with_note<POSModelError>("POS cannot encode an empty word",
                                       listed_word_place(s, w) + " is empty");
    }
  }
  // type_of is moved into form_of and maps each folded word to its row of by_form.
  WordTypeRows forms = encoder.type_rows(folded);
  std::vector<at::Tensor> parts = {forms.word, forms.pretrained};
  // With language models the character part comes from their rows in embed_words instead.
  if (!use_charlm) parts.push_back(forms.characters);
  rows.by_form = at::cat(parts, 1);
  rows.form_of = std::move(forms.type_of);
  return rows;
}

at::Tensor POSPlan::Impl::embed_words(const WordRows& words, std::span<const std::size_t> batch,
                                      std::span<const std::vector<std::string>> sentences,
                                      std::span<const LanguageModelRows> charlm_rows) const {
  // Word part, pretrained part and character part (without language models) by form; then the
  // forward and backward language-model rows; then the transformer part.
  std::vector<std::int64_t> forms;
  // Form ids are gathered in batch order, sentence by sentence, matching the stacked layout that
  // encode_stacked and the consumers read.
  for (const std::size_t i : batch) {
    const auto first = words.form_of.begin() + static_cast<std::ptrdiff_t>(words.first_word[i]);
    forms.insert(forms.end(), first, first + static_cast<std::ptrdiff_t>(sentences[i].size()));
  }
  // from_blob wraps `forms` without copying, so `forms` must live until index_select has read it,
  // which it does as a local.
  std::vector<at::Tensor> parts = {at::index_select(
      words.by_form, 0,
      at::from_blob(forms.data(), {static_cast<std::int64_t>(forms.size())}, at::kLong))};
  if (use_charlm) {
    std::vector<at::Tensor> forward;
    std::vector<at::Tensor> backward;
    // The language-model rows are stacked in the order of charlm_rows, which encode_batches builds
    // from the batch's sentences in batch order.
    for (const LanguageModelRows& rows : charlm_rows) {
      forward.push_back(rows.forward);
      backward.push_back(rows.backward);
    }
    at::Tensor forward_rows = stacked(std::move(forward));
    at::Tensor backward_rows = stacked(std::move(backward));
    // The transformed rows are cast back to the element type of the untransformed rows.
    if (charlm_transform_dim > 0) {
      forward_rows = forward_charlm_transform(forward_rows).to(forward_rows.scalar_type());
      backward_rows = backward_charlm_transform(backward_rows).to(backward_rows.scalar_type());
    }
    parts.push_back(std::move(forward_rows));
    parts.push_back(std::move(backward_rows));
  }
  if (use_transformer) {
    std::vector<at::Tensor> rows;
    for (const std::size_t i : batch) rows.push_back(encoder.transformer_rows(sentences[i], false));
    parts.push_back(stacked(std::move(rows)));
  }
  // All parts join column-wise; each holds one row per word of the batch.
  return parts.size() == 1 ? parts[0] : at::cat(parts, 1);
}

// Sentences are grouped into length-sorted batches bounded by batch_size sentences and
// batch_maximum_tokens words. For each batch, consume receives the batch's sentence indices and
// their encoded rows stacked in that order.
void POSPlan::Impl::encode_batches(std::span<const std::vector<std::string>> sentences,
                                   const EncodedBatchConsumer& consume) const {
  std::vector<std::int64_t> lengths;
  lengths.reserve(sentences.size());
  for (const auto& words : sentences) lengths.push_back(static_cast<std::int64_t>(words.size()));
  const auto batches =
      length_sorted_batches(lengths, SentenceBatchLimits{batch_size, batch_maximum_tokens});
  encoder.drop_language_model_rows_left();

  // Autograd tracking stays off for every tensor made below.
  c10::InferenceMode guard;
  // Errors thrown by libtorch inside the lambda surface as POSModelError.
  with_torch_errors_as<POSModelError>([&] {
    // The stages are named for libtorch's profiler (no cost without one).
    const WordRows words = [&] {
      RECORD_FUNCTION("pos.word_forms", std::vector<c10::IValue>());
      // Word rows are built once for all sentences, not per batch, so each distinct form is
      // embedded once per call.
      return word_rows(sentences);
    }();
    std::vector<std::int64_t> member_lengths;
    std::vector<std::vector<std::string>> word_lists;
    for (const auto& batch : batches) {
      // A stop requested here lands between batches; batches already consumed keep their results.
      interruption_point();
      // member_lengths and word_lists are reused across batches and cleared each time.
      member_lengths.clear();
      for (const std::size_t i : batch) member_lengths.push_back(lengths[i]);
      std::vector<LanguageModelRows> charlm_rows;
      if (use_charlm) {
        word_lists.clear();
        for (const std::size_t i : batch) word_lists.push_back(sentences[i]);
        RECORD_FUNCTION("pos.language_models", std::vector<c10::IValue>());
        charlm_rows = encoder.language_model_rows(word_lists);
      }
      at::Tensor encoded;
      {
        RECORD_FUNCTION("pos.word_lstm", std::vector<c10::IValue>());
        encoded = encoder.encode_stacked(embed_words(words, batch, sentences, charlm_rows),
                                         member_lengths);
      }
      // rows has as many rows as the batch's lengths sum to.
      consume(batch, encoded);
    }
  });
}

// Hands each sentence its own slice, stored at the sentence's original index rather than its batch
// position: a batch {2, 0} of lengths 4 and 3 gives sentence 2 rows 0 to 3 and sentence 0 rows 4
// to 6.
std::vector<at::Tensor> POSPlan::Impl::encode_batch(
    const std::vector<std::vector<std::string>>& sentences) const {
  std::vector<at::Tensor> encoded(sentences.size());
  encode_batches(sentences, [&](std::span<const std::size_t> batch, const at::Tensor& rows) {
    std::int64_t offset = 0;
    for (const std::size_t i : batch) {
      const auto length = static_cast<std::int64_t>(sentences[i].size());
      encoded[i] = rows.narrow(0, offset, length).contiguous();
      offset += length;
    }
  });
  return encoded;
}

std::vector<std::vector<POSPrediction>> POSPlan::Impl::tag_sentences(
    std::span<const std::vector<std::string>> sentences) const {
  std::vector<std::vector<POSPrediction>> results(sentences.size());
  // The heads run once per batch, on the rows of all its sentences.
  encode_batches(sentences, [&](std::span<const std::size_t> batch, const at::Tensor& rows) {
    RECORD_FUNCTION("pos.heads", std::vector<c10::IValue>());
    // One prediction per row, so predictions are consumed in the same order and counts as the
    // sentences' rows.
    const std::vector<POSPrediction> predictions = decode_heads(rows);
    auto next = predictions.begin();
    for (const std::size_t i : batch) {
      const auto length = static_cast<std::ptrdiff_t>(sentences[i].size());
      results[i].assign(next, next + length);
      next += length;
    }
  });
  return results;
}

// The counts must match before anything is written, so a mismatch leaves every word untouched.
void store_pos_predictions(const WordSequence& words,
                           const std::vector<POSPrediction>& predictions) {
  if (predictions.size() != words.size()) throw POSModelError("POS word and tag counts disagree");
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    Word word = words.at(static_cast<std::int64_t>(i));
    // Each of the three tags maps "_" to no value, and any other text is stored as it is.
    word.set_upos(tag_value(predictions[i].upos));
    word.set_xpos(tag_value(predictions[i].xpos));
    word.set_feats(tag_value(predictions[i].feats));
  }
}

namespace {

using POSRoad = DocumentRoad<WordSequence, std::vector<std::string>, std::vector<POSPrediction>>;

// gather collects each sentence's words with their texts, run tags the texts in shared batches,
// and store writes each sentence's predictions back into its words. The plan is captured by
// reference, so the road must not outlive it.
POSRoad document_road(const POSPlan::Impl& plan) {
  POSRoad road;
  road.gather = [](const Document& document, POSRoad::Items& items) {
    for (const Sentence& sentence : document.sentences()) {
      WordSequence words = sentence.words();
      std::vector<std::string> texts = word_texts(words);
      items.add(std::move(words), std::move(texts));
    }
  };
  road.run = [&plan](std::span<const std::vector<std::string>> sentences) {
    return plan.tag_sentences(sentences);
  };
  road.store = [](WordSequence& words, std::vector<POSPrediction>&& predictions) {
    store_pos_predictions(words, predictions);
  };
  return road;
}

}  // namespace

// A document's sentences share batches, as a list's do, yet a failure leaves what tagging each
// sentence in turn leaves. A list of documents is stored only once every sentence is tagged.
Document POSPlan::Impl::process(Document document) const {
  return document_road(*this).annotate(std::move(document), DocumentFailureRule::kStoreItemsBefore);
}

std::vector<Document> POSPlan::Impl::process_many(std::vector<Document> documents) const {
  return document_road(*this).annotate(std::move(documents), DocumentFailureRule::kStoreNothing);
}

}  // namespace corvane
