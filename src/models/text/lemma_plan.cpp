#include "models/text/lemma_plan.h"

#include <utility>

#include "core/errors.h"
#include "models/text/lemma_model.h"

namespace corvane {

LemmaPlan::LemmaPlan(std::filesystem::path bundle_path, bool verify_checksums)
    : impl_(load_plan<LemmaModelError>([&] {
        return std::make_unique<Impl>(std::move(bundle_path), verify_checksums);
      })) {}

LemmaPlan::~LemmaPlan() = default;

const ModelBundle& LemmaPlan::bundle() const { return *impl_->bundle; }

bool LemmaPlan::uses_pos() const { return impl_->pos; }

std::string LemmaPlan::lemmatize(const std::string& word,
                                 const std::optional<std::string>& pos) const {
  return impl_->lemmatize(word, pos);
}

Document LemmaPlan::process(Document document) const {
  // A document's words go through the model as one batch, as a list's do: lemmas are the same
  // as word by word, several times faster, and a failure leaves the document unchanged.
  std::vector<Document> one;
  one.push_back(std::move(document));
  return std::move(process_many(std::move(one)).front());
}

std::vector<Document> LemmaPlan::process_many(std::vector<Document> documents) const {
  std::vector<std::string> texts;
  std::vector<std::optional<std::string>> tags;
  std::vector<WordSequence> words;
  words.reserve(documents.size());
  for (const Document& document : documents) {
    words.push_back(document.iter_words());
    for (const Word& word : words.back()) {
      texts.push_back(word.text());
      tags.push_back(word.upos());
    }
  }
  const std::vector<std::string> lemmas = impl_->lemmatize_many(texts, tags);
  std::size_t next = 0;
  for (const WordSequence& sequence : words) {
    for (Word word : sequence) word.set_lemma(lemmas[next++]);
  }
  return documents;
}

}  // namespace corvane
