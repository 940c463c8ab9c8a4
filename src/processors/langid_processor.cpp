/*
 * Implements language identification for documents. process identifies one document's text, and
 * bulk_process sends every non-empty text to the plan in a single identify_many call through
 * set_identified_languages, which writes each answer back to the document it came from. An
 * unloaded processor hands both calls to the base Processor methods. The lang_subset_ given at
 * construction goes with every call to the plan.
 */
#include "processors/langid_processor.h"

#include <cstddef>
#include <string>
#include <utility>

#include "core/errors.h"

namespace corvane {

void set_identified_languages(std::vector<Document>& documents,
                              const IdentifyMany& identify_many) {
  std::vector<std::string> texts;
  // Maps position k in texts back to its document. For example, documents with texts "a", "" and
  // "b" give texts {"a", "b"} and identified {0, 2}, so codes[1] goes to document 2.
  std::vector<std::size_t> identified;  // the documents with text, in order
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (documents[i].text().empty()) continue;
    texts.push_back(documents[i].text());
    identified.push_back(i);
  }
  // With no text at all, the model is not called and every document stays as it was.
  if (texts.empty()) return;
  const auto codes = identify_many(texts);
  // The codes are indexed by text below: a model that answered for some texts only must not
  // leave documents unset or read past its answer.
  if (codes.size() != texts.size()) {
    throw LangIDModelError("language identification must return one language per text: got " +
                           std::to_string(codes.size()) + " for " +
                           std::to_string(texts.size()) + " texts");
  }
  for (std::size_t k = 0; k < texts.size(); ++k) documents[identified[k]].set_lang(codes[k]);
}

LangIDProcessor::LangIDProcessor() : PlanProcessor(kName) {}

LangIDProcessor::LangIDProcessor(std::filesystem::path model_path, bool verify_checksums,
                                 std::vector<std::string> lang_subset)
    : PlanProcessor(kName, std::move(model_path), verify_checksums),
      lang_subset_(std::move(lang_subset)) {}

// Asked directly, `identify` still refuses the empty text.
Document LangIDProcessor::process(Document document) const {
  // A null plan means the processor is unloaded, so the base behaviour applies.
  if (!plan()) return Processor::process(std::move(document));
  if (!document.text().empty())
    document.set_lang(plan()->identify(document.text(), lang_subset_));
  return document;
}

std::vector<Document> LangIDProcessor::bulk_process(std::vector<Document> documents) const {
  if (!plan()) return Processor::bulk_process(std::move(documents));
  // The lambda captures this, so each call reads the processor's own plan and lang_subset_.
  set_identified_languages(documents, [this](const std::vector<std::string>& texts) {
    return plan()->identify_many(texts, lang_subset_);
  });
  return documents;
}

std::string LangIDProcessor::identify(const std::string& text) const {
  return loaded_plan().identify(text, lang_subset_);
}

std::vector<std::string> LangIDProcessor::identify_many(
    const std::vector<std::string>& texts) const {
  return loaded_plan().identify_many(texts, lang_subset_);
}

}  // namespace corvane
