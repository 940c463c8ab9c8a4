// Parsing sentences and documents: the batched path (encoder, scorers, then tree decoding and
// relation assignment per sentence) and the writing of heads and relations into the words.
#include <string>
#include <vector>

#include <ATen/record_function.h>
#include <c10/core/InferenceMode.h>

#include "core/call_interruption.h"
#include "core/errors.h"
#include "models/shared/document_road.h"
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
    std::span<const std::vector<DepparseWordInput>> sentences,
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

namespace {

using DepparseRoad =
    DocumentRoad<WordSequence, std::vector<DepparseWordInput>, std::vector<DepparsePrediction>>;

DepparseRoad document_road(const DepparsePlan::Impl& plan) {
  DepparseRoad road;
  // A sentence without the tags the parser reads cannot be gathered.
  road.gather = [](const Document& document, DepparseRoad::Items& items) {
    for (const Sentence& sentence : document.sentences()) {
      WordSequence words = sentence.words();
      std::vector<DepparseWordInput> inputs = DepparsePlan::Impl::collect_inputs(words);
      items.add(std::move(words), std::move(inputs));
    }
  };
  road.run = [&plan](std::span<const std::vector<DepparseWordInput>> sentences) {
    return plan.run_batch(sentences);
  };
  road.store = [](WordSequence& words, std::vector<DepparsePrediction>&& predictions) {
    DepparsePlan::Impl::store_predictions(words, predictions);
  };
  return road;
}

}  // namespace

// A document's sentences share batches, as a list's do, yet a failure (a sentence without tags
// included) leaves what parsing each sentence in turn leaves. A list of documents is stored
// only once every sentence is parsed.
Document DepparsePlan::Impl::process(Document document) const {
  return document_road(*this).annotate(std::move(document), DocumentFailureRule::kStoreItemsBefore);
}

std::vector<Document> DepparsePlan::Impl::process_many(std::vector<Document> documents) const {
  return document_road(*this).annotate(std::move(documents), DocumentFailureRule::kStoreNothing);
}

}  // namespace corvane
