// Parsing whole documents: the words of every sentence with the tags the model reads, one
// batched parse over all sentences of all documents, then the trees written back. Documents are
// annotated in order and a document's trees are written only when all of its sentences parsed,
// so a failure (that of a sentence that was never tagged included) leaves that document and the
// ones after it as they were.
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "models/analysis/constituency_model.h"
#include "models/shared/document_road.h"
#include "models/shared/word_place.h"

namespace corvane {

std::vector<ConstituencyTree> ConstituencyPlan::Impl::parse_many(
    const std::vector<std::vector<std::string>>& sentences,
    const std::vector<std::vector<std::string>>& tags) const {
  if (sentences.size() != tags.size())
    throw ConstituencyModelError("constituency sentence and tag batches have different lengths");
  std::vector<SentenceParse> parses = parse_sentences(sentences, tags);
  std::vector<ConstituencyTree> trees;
  trees.reserve(parses.size());
  for (SentenceParse& parse : parses) {
    if (!parse.tree) std::rethrow_exception(parse.error);
    trees.push_back(std::move(*parse.tree));
  }
  return trees;
}

namespace {

// The words of one sentence and the tags the model reads.
struct TaggedWords {
  std::vector<std::string> words;
  std::vector<std::string> tags;
};

using ConstituencyRoad = DocumentRoad<Sentence, TaggedWords, ConstituencyTree>;

ConstituencyRoad document_road(const ConstituencyPlan::Impl& plan) {
  ConstituencyRoad road;
  // A word the tagger left without the tag the model reads (it predicted "_") is parsed with
  // the tag "_", looked up like any other: a tag the model never saw gets its unknown id. A
  // sentence in which no word has that tag was never tagged and cannot be gathered; the note
  // names it by its first word.
  road.gather = [&plan](const Document& document, ConstituencyRoad::Items& items) {
    static const std::string kNoTag = "_";
    for (const Sentence& sentence : document.sentences()) {
      TaggedWords input;
      bool tagged = false;
      const WordSequence words = sentence.words();
      for (const Word& word : words) {
        std::optional<std::string> tag = plan.uses_xpos ? word.xpos() : word.upos();
        tagged = tagged || tag.has_value();
        input.words.push_back(word.text());
        input.tags.push_back(std::move(tag).value_or(kNoTag));
      }
      if (!input.words.empty() && !tagged)
        throw with_note<ConstituencyModelError>(std::string("constituency requires ") +
                                                    (plan.uses_xpos ? "XPOS" : "UPOS") +
                                                    " on every word",
                                                word_place(words.at(0)));
      items.add(sentence, std::move(input));
    }
  };
  road.run = [&plan](std::span<const TaggedWords> sentences) {
    std::vector<std::vector<std::string>> words, tags;
    words.reserve(sentences.size());
    tags.reserve(sentences.size());
    for (const TaggedWords& sentence : sentences) {
      words.push_back(sentence.words);
      tags.push_back(sentence.tags);
    }
    return plan.parse_many(words, tags);
  };
  road.store = [](Sentence& sentence, ConstituencyTree&& tree) {
    sentence.set_constituency(tree);
  };
  return road;
}

}  // namespace

Document ConstituencyPlan::Impl::process(Document document) const {
  return document_road(*this).annotate(std::move(document),
                                       DocumentFailureRule::kStoreDocumentsBefore);
}

std::vector<Document> ConstituencyPlan::Impl::process_many(std::vector<Document> documents) const {
  return document_road(*this).annotate(std::move(documents),
                                       DocumentFailureRule::kStoreDocumentsBefore);
}

}  // namespace corvane
