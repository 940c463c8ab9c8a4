// Parsing whole documents: the words of every sentence with the tags the model reads, one
// batched parse over all sentences of all documents, then the trees written back. Documents are
// annotated in order and a document's trees are written only when all of its sentences parsed,
// so a failure leaves that document and the ones after it as they were.
#include <exception>
#include <string>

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
  // A word the tagger left without the tag the model reads (it predicted "_") is parsed with the
  // tag "_", looked up like any other: a tag the model never saw gets its unknown id.
  static const std::string kNoTag = "_";
  std::vector<std::vector<std::string>> words, tags;
  std::vector<std::size_t> first_sentence{0};  // per document, then the total
  for (const Document& document : documents) {
    for (const Sentence& sentence : document.sentences()) {
      std::vector<std::string>& sentence_words = words.emplace_back();
      std::vector<std::string>& sentence_tags = tags.emplace_back();
      for (const Word& word : sentence.words()) {
        sentence_words.push_back(word.text());
        sentence_tags.push_back((uses_xpos ? word.xpos() : word.upos()).value_or(kNoTag));
      }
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
  return documents;
}

}  // namespace corvane
