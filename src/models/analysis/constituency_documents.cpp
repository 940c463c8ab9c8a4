// Parsing whole documents: the words of every sentence with the tags the model reads, one
// batched parse over all sentences of all documents, then the trees written back. Documents are
// annotated in order and a document's trees are written only when all of its sentences parsed,
// so a failure leaves that document and the ones after it as they were.
#include <exception>

#include "core/errors.h"
#include "models/analysis/constituency_model.h"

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

std::vector<Document> ConstituencyPlan::Impl::process_many(std::vector<Document> documents) const {
  std::vector<std::vector<std::string>> words, tags;
  std::vector<std::size_t> first_sentence{0};  // per document, then the total
  std::optional<ConstituencyModelError> missing_tag;
  for (const Document& document : documents) {
    const std::size_t collected = words.size();
    for (const Sentence& sentence : document.sentences()) {
      std::vector<std::string>& sentence_words = words.emplace_back();
      std::vector<std::string>& sentence_tags = tags.emplace_back();
      for (const Word& word : sentence.words()) {
        std::optional<std::string> tag = uses_xpos ? word.xpos() : word.upos();
        if (!tag) {
          missing_tag.emplace(std::string("constituency requires ") +
                              (uses_xpos ? "XPOS" : "UPOS") + " on every word");
          break;
        }
        sentence_words.push_back(word.text());
        sentence_tags.push_back(std::move(*tag));
      }
      if (missing_tag) break;
    }
    if (missing_tag) {
      // The documents before this one are still parsed and annotated.
      words.resize(collected);
      tags.resize(collected);
      break;
    }
    first_sentence.push_back(words.size());
  }

  const std::vector<SentenceParse> parses = parse_sentences(words, tags);
  for (std::size_t d = 0; d + 1 < first_sentence.size(); ++d) {
    for (std::size_t s = first_sentence[d]; s < first_sentence[d + 1]; ++s)
      if (!parses[s].tree) std::rethrow_exception(parses[s].error);
    std::uint32_t index = 0;
    for (Sentence sentence : documents[d].sentences())
      sentence.set_constituency(parses[first_sentence[d] + index++].tree);
  }
  if (missing_tag) throw *missing_tag;
  return documents;
}

}  // namespace corvane
