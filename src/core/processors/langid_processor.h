#pragma once

// Language identification: sets the language of each document from its text. Identification
// may be restricted to a subset of the model's languages, which the processor passes to every
// call unchecked (the model rejects a subset naming none of its languages).

#include <filesystem>
#include <string>
#include <vector>

#include "core/processors/plan_processor.h"
#include "models/text/langid_plan.h"

namespace corvane {

class LangIDProcessor : public PlanProcessor<LangIDPlan> {
 public:
  // Unloaded, with an empty language subset.
  LangIDProcessor();
  // Loaded from the bundle directory `model_path`.
  LangIDProcessor(std::filesystem::path model_path, bool verify_checksums,
                  std::vector<std::string> lang_subset);

  // Identifies the document's text and sets its language; the document keeps its language
  // when identification fails.
  Document process(Document document) const override;
  // Identifies all texts in one call; no language changes unless every text was identified.
  std::vector<Document> bulk_process(std::vector<Document> documents) const override;

  std::string identify(const std::string& text) const;
  // One language code per text, in input order.
  std::vector<std::string> identify_many(const std::vector<std::string>& texts) const;

  // The language codes identification is restricted to; empty means every language.
  const std::vector<std::string>& lang_subset() const { return lang_subset_; }

 private:
  std::vector<std::string> lang_subset_;
};

}  // namespace corvane
