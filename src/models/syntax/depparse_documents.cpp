// Parsing sentences and documents: the batched path (encoder, scorers, then tree decoding and
// relation assignment per sentence) and the writing of heads and relations into the words.
#include <exception>
#include <string>
#include <vector>

#include <ATen/record_function.h>
#include <c10/core/InferenceMode.h>

#include "core/call_interruption.h"
#include "core/errors.h"
#include "models/shared/torch_errors.h"
#include "models/syntax/depparse_model.h"
#include "models/syntax/tree_decoding.h"

namespace corvane {

std::vector<DepparsePrediction> DepparsePlan::Impl::decode(
    const std::vector<DepparseWordInput>& words, const SentenceScores& scores,
    RepairCounts* counts) const {
  if (words.empty()) return {};
  const at::Tensor arcs = scores.arcs.squeeze(0).to(at::kFloat).contiguous();
  const auto n = static_cast<std::size_t>(arcs.size(0));
  // The arc scores are read in place, as floats widened to doubles.
  ArcScoreTable<float> arc_table(n, arcs.const_data_ptr<float>());
  HeadList heads;
  {
    RECORD_FUNCTION("depparse.tree", std::vector<c10::IValue>());
    heads = arc_table.decode_single_root();
  }
  RECORD_FUNCTION("depparse.repair", std::vector<c10::IValue>());
  const ParsedTree tree = constrained_relations(arc_table, scores.relations, relation_groups,
                                                std::move(heads), counts);

  std::vector<DepparsePrediction> predictions;
  predictions.reserve(n - 1);
  for (std::size_t i = 1; i < n; ++i) {
    const std::int64_t id = tree.relations[i - 1] + 4;
    if (id < 0 || id >= static_cast<std::int64_t>(deprel_units.size()))
      throw DepparseModelError("deprel classifier produced an invalid id");
    predictions.push_back({static_cast<std::int32_t>(tree.heads[i]),
                           deprel_units[static_cast<std::size_t>(id)]});
  }
  return predictions;
}

std::vector<std::vector<DepparsePrediction>> DepparsePlan::Impl::run_batch(
    const std::vector<std::vector<DepparseWordInput>>& sentences,
    const std::vector<LanguageModelRows>* charlm_rows) const {
  c10::InferenceMode guard;
  return with_torch_errors_as<DepparseModelError>([&] {
    std::vector<at::Tensor> encoded;
    {
      RECORD_FUNCTION("depparse.encoder", std::vector<c10::IValue>());
      encoded = encode_batch(sentences, charlm_rows);
    }
    std::vector<SentenceScores> scores;
    {
      RECORD_FUNCTION("depparse.scorers", std::vector<c10::IValue>());
      scores = score_batch(encoded, sentences);
    }
    encoded.clear();
    RECORD_FUNCTION("depparse.decode", std::vector<c10::IValue>());
    std::vector<std::vector<DepparsePrediction>> results(sentences.size());
    for (std::size_t i = 0; i < sentences.size(); ++i) {
      interruption_point();
      results[i] = decode(sentences[i], scores[i]);
      scores[i] = {};  // each sentence's scores go once it is decoded
    }
    return results;
  });
}

void DepparsePlan::Impl::store_predictions(const WordSequence& words,
                                           const std::vector<DepparsePrediction>& predictions) {
  if (predictions.size() != words.size())
    throw DepparseModelError("depparse word and prediction counts disagree");
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    Word word = words.at(static_cast<std::int64_t>(i));
    word.set_head(predictions[i].head);
    word.set_deprel(predictions[i].deprel);
  }
}

Document DepparsePlan::Impl::process(Document document) const {
  const SentenceSequence document_sentences = document.sentences();
  std::vector<WordSequence> word_sequences;
  std::vector<std::vector<DepparseWordInput>> sentences;
  // Parsing sentence by sentence would store the sentences before one that lacks its tags and
  // then fail: those sentences are parsed, stored, and the failure follows.
  std::exception_ptr missing_tags;
  for (std::uint64_t s = 0; s < document_sentences.size(); ++s) {
    const WordSequence words = document_sentences.at(static_cast<std::int64_t>(s)).words();
    try {
      sentences.push_back(collect_inputs(words));
    } catch (...) {
      missing_tags = std::current_exception();
      break;
    }
    word_sequences.push_back(words);
  }
  // The sentences share batches, as a list's do. Should that fail, they are parsed again one at
  // a time and stored as they go, so that a failure leaves what parsing each sentence in turn
  // leaves: the sentences before the failing one parsed.
  std::vector<std::vector<DepparsePrediction>> predictions;
  try {
    predictions = run_batch(sentences);
  } catch (const CallInterrupted&) {
    throw;  // a stop is no failure to retry sentence by sentence
  } catch (...) {
    for (std::size_t i = 0; i < sentences.size(); ++i)
      store_predictions(word_sequences[i], run_batch({sentences[i]})[0]);
    if (missing_tags) std::rethrow_exception(missing_tags);
    return document;
  }
  for (std::size_t i = 0; i < sentences.size(); ++i)
    store_predictions(word_sequences[i], predictions[i]);
  if (missing_tags) std::rethrow_exception(missing_tags);
  return document;
}

std::vector<Document> DepparsePlan::Impl::process_many(std::vector<Document> documents) const {
  std::vector<WordSequence> word_sequences;
  std::vector<std::vector<DepparseWordInput>> sentences;
  for (const Document& document : documents) {
    const SentenceSequence document_sentences = document.sentences();
    for (std::uint64_t s = 0; s < document_sentences.size(); ++s) {
      word_sequences.push_back(document_sentences.at(static_cast<std::int64_t>(s)).words());
      sentences.push_back(collect_inputs(word_sequences.back()));
    }
  }
  // Nothing is stored unless every sentence was parsed.
  const auto predictions = run_batch(sentences);
  for (std::size_t i = 0; i < sentences.size(); ++i)
    store_predictions(word_sequences[i], predictions[i]);
  return documents;
}

}  // namespace corvane
