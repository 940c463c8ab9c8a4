/*
 * Sets each document's language from the loaded identification plan, passing the stored language
 * subset on every call. Without a plan, both process paths fall back to the base processor, which
 * reports that inference is not implemented.
 */
#include "core/processors/langid_processor.h"

#include <cstddef>
#include <string>
#include <utility>

#include "core/errors.h"

namespace corvane {

LangIDProcessor::LangIDProcessor() : PlanProcessor("langid") {}

LangIDProcessor::LangIDProcessor(std::filesystem::path model_path, bool verify_checksums,
                                 std::vector<std::string> lang_subset)
    : PlanProcessor("langid", std::move(model_path), verify_checksums),
      lang_subset_(std::move(lang_subset)) {}

Document LangIDProcessor::process(Document document) const {
  if (!plan()) return Processor::process(std::move(document));
  // The language is set only after identify returns, so an error leaves the document as it was.
  document.set_lang(plan()->identify(document.text(), lang_subset_));
  return document;
}

std::vector<Document> LangIDProcessor::bulk_process(std::vector<Document> documents) const {
  if (!plan()) return Processor::bulk_process(std::move(documents));
  std::vector<std::string> texts;
  texts.reserve(documents.size());
  for (const auto& document : documents) texts.push_back(document.text());
  // All texts, copied out of the documents, go to the model in one call.
  const auto codes = plan()->identify_many(texts, lang_subset_);
  // The codes are indexed by document below: a model that answered for some texts only must
  // not leave documents unset or read past its answer.
  if (codes.size() != documents.size()) {
    throw LangIDModelError("language identification must return one language per text: got " +
                           std::to_string(codes.size()) + " for " +
                           std::to_string(documents.size()) + " texts");
  }
  // Reached only when the sizes match, so codes[i] always belongs to documents[i].
  for (std::size_t i = 0; i < documents.size(); ++i) documents[i].set_lang(codes[i]);
  return documents;
}

std::string LangIDProcessor::identify(const std::string& text) const {
  // Uses loaded_plan directly, unlike process, which checks plan() first.
  return loaded_plan().identify(text, lang_subset_);
}

std::vector<std::string> LangIDProcessor::identify_many(
    const std::vector<std::string>& texts) const {
  return loaded_plan().identify_many(texts, lang_subset_);
}

}  // namespace corvane
