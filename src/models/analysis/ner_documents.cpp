// Tagging documents: every token gets its sentence's tag in `ner` and as the one entry of
// `multi_ner`, and the entity spans are rebuilt once per document from the new tags.
//
// The sentences of all documents given together are tagged in shared batches, yet a failure
// leaves what tagging each document in turn, one sentence at a time, would leave: the
// sentences before the failing one tagged, the entity spans of that document not rebuilt.
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "models/analysis/ner_model.h"
#include "models/shared/document_road.h"

namespace corvane {

namespace {

using NERRoad = DocumentRoad<Sentence, std::vector<std::string>, std::vector<std::string>>;

NERRoad document_road(const NERPlan::Impl& plan) {
  NERRoad road;
  road.gather = [](const Document& document, NERRoad::Items& items) {
    for (const Sentence& sentence : document.sentences()) {
      std::vector<std::string> texts;
      for (const Token& token : sentence.tokens()) texts.push_back(token.text());
      items.add(sentence, std::move(texts));
    }
  };
  road.run = [&plan](std::span<const std::vector<std::string>> sentences) {
    std::vector<const std::vector<std::string>*> pointers;
    pointers.reserve(sentences.size());
    for (const auto& sentence : sentences) pointers.push_back(&sentence);
    return plan.tag_sentences(pointers);
  };
  // One tag per token.
  road.store = [](Sentence& sentence, std::vector<std::string>&& tags) {
    std::size_t i = 0;
    for (Token token : sentence.tokens()) {
      token.set_ner(tags[i]);
      token.set_multi_ner({tags[i]});
      ++i;
    }
  };
  road.finish = [](Document& document) { document.rebuild_entities(); };
  return road;
}

}  // namespace

Document NERPlan::Impl::process(Document document) const {
  return document_road(*this).annotate(std::move(document), DocumentFailureRule::kStoreItemsBefore);
}

std::vector<Document> NERPlan::Impl::process_many(std::vector<Document> documents) const {
  return document_road(*this).annotate(std::move(documents), DocumentFailureRule::kStoreItemsBefore);
}

}  // namespace corvane
