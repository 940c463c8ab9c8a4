#include "models/analysis/coref_plan.h"

#include <stdexcept>
#include <utility>

#include "core/call_interruption.h"
#include "core/errors.h"
#include "models/analysis/coref_documents.h"
#include "models/analysis/coref_model.h"
#include "models/shared/word_place.h"

namespace corvane {

// The only plan whose constructor leaves JSON reader errors as they are.
CorefPlan::CorefPlan(std::filesystem::path bundle_path, bool verify_checksums)
    : impl_(std::make_unique<Impl>(std::move(bundle_path), verify_checksums)) {}

CorefPlan::~CorefPlan() = default;

const ModelBundle& CorefPlan::bundle() const { return *impl_->bundle; }

bool CorefPlan::predicts_singletons() const { return impl_->singletons; }

bool CorefPlan::predicts_zero_anaphora() const { return impl_->use_zeros; }

CorefPrediction CorefPlan::resolve(const std::vector<std::string>& words,
                                   const std::vector<std::uint64_t>& sentence_ids,
                                   std::vector<std::string> speakers) const {
  if (sentence_ids.size() != words.size())
    throw std::invalid_argument("coref words and sentence ids must have equal lengths");
  if (speakers.empty()) speakers.assign(words.size(), "_");
  if (speakers.size() != words.size())
    throw std::invalid_argument("coref words and speakers must have equal lengths");
  // The bound is the number of words, which no numbering of the sentences that hold them needs
  // to reach.
  for (const std::uint64_t id : sentence_ids)
    if (id >= words.size()) throw std::invalid_argument("coref sentence id is outside the document");
  return impl_->predict(words, sentence_ids, speakers);
}

Document CorefPlan::process(Document document) const {
  DocumentStorage& storage = *document.storage();
  const CorefDocumentWords input = gather_coref_words(storage);
  // The gathered lists pass resolve's checks by construction. They hold the document's regular
  // words in order, which are its words 0, 1, ...: a word the model fails on is named by its
  // place in the document.
  const CorefPrediction prediction =
      impl_->predict(input.words, input.sentence_ids, input.speakers, [&](std::size_t i) {
        return word_place(Word(document.storage(), static_cast<std::uint32_t>(i)));
      });
  apply_coref_storing(storage, plan_coref_storing(storage, input, prediction));
  return document;
}

std::vector<Document> CorefPlan::process_many(std::vector<Document> documents) const {
  for (std::size_t d = 0; d < documents.size(); ++d) {
    interruption_point();
    documents[d] = for_listed_document(d, [&] { return process(std::move(documents[d])); });
  }
  return documents;
}

}  // namespace corvane
