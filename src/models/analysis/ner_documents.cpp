// Tagging documents: every token gets its sentence's tag in `ner` and as the one entry of
// `multi_ner`, and the entity spans are rebuilt once per document from the new tags.
//
// The sentences of all documents given together are tagged in shared batches. Should that
// fail, the documents are tagged again one sentence at a time and stored as they go, so that a
// failure leaves what tagging each sentence in turn would leave: the sentences before the
// failing one tagged, the entity spans of that document not rebuilt.
#include <string>
#include <utility>
#include <vector>

#include "core/call_interruption.h"
#include "models/analysis/ner_model.h"

namespace corvane {

namespace {

std::vector<std::vector<std::string>> token_texts(const Document& document) {
  std::vector<std::vector<std::string>> sentences;
  for (const Sentence& sentence : document.sentences()) {
    std::vector<std::string>& texts = sentences.emplace_back();
    for (const Token& token : sentence.tokens()) texts.push_back(token.text());
  }
  return sentences;
}

// Stores one sentence's tags (one per token).
void store_tags(const Sentence& sentence, const std::vector<std::string>& tags) {
  std::size_t i = 0;
  for (Token token : sentence.tokens()) {
    token.set_ner(tags[i]);
    token.set_multi_ner({tags[i]});
    ++i;
  }
}

void store_document(Document& document, const std::vector<std::vector<std::string>>& tags) {
  std::size_t s = 0;
  for (const Sentence& sentence : document.sentences()) store_tags(sentence, tags[s++]);
  document.rebuild_entities();
}

}  // namespace

Document NERPlan::Impl::process(Document document) const {
  const std::vector<std::vector<std::string>> sentences = token_texts(document);
  std::vector<const std::vector<std::string>*> pointers;
  for (const auto& sentence : sentences) pointers.push_back(&sentence);
  std::vector<std::vector<std::string>> tags;
  try {
    tags = tag_sentences(pointers);
  } catch (const CallInterrupted&) {
    throw;  // a stop is no failure to retry sentence by sentence
  } catch (...) {
    std::size_t s = 0;
    for (const Sentence& sentence : document.sentences()) store_tags(sentence, tag(sentences[s++]));
    document.rebuild_entities();
    return document;
  }
  store_document(document, tags);
  return document;
}

std::vector<Document> NERPlan::Impl::process_many(std::vector<Document> documents) const {
  std::vector<std::vector<std::vector<std::string>>> sentences;
  std::vector<const std::vector<std::string>*> pointers;
  sentences.reserve(documents.size());
  for (const Document& document : documents) sentences.push_back(token_texts(document));
  for (const auto& document : sentences)
    for (const auto& sentence : document) pointers.push_back(&sentence);
  std::vector<std::vector<std::string>> tags;
  try {
    tags = tag_sentences(pointers);
  } catch (const CallInterrupted&) {
    throw;  // a stop is no failure to retry document by document
  } catch (...) {
    for (Document& document : documents) document = process(std::move(document));
    return documents;
  }
  std::size_t next = 0;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    const std::vector<std::vector<std::string>> document_tags(
        std::make_move_iterator(tags.begin() + static_cast<std::ptrdiff_t>(next)),
        std::make_move_iterator(tags.begin() +
                                static_cast<std::ptrdiff_t>(next + sentences[d].size())));
    next += sentences[d].size();
    store_document(documents[d], document_tags);
  }
  return documents;
}

}  // namespace corvane
