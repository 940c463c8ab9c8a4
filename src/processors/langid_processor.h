#pragma once

// Language identification: sets the language of each document from its text. Identification
// may be restricted to a subset of the model's languages, which the processor passes to every
// call unchecked (the model rejects a subset naming none of its languages).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "models/text/langid_plan.h"
#include "processors/plan_processor.h"

namespace corvane {

// Sets the language of every document of the list that has text, from one call of
// `identify_many` over those texts in list order. A document without text keeps its language:
// it holds no character to identify, and inside a pipeline it is ordinary input (a blank entry
// of a list) that must not fail the whole list. No language changes unless every text was
// identified: an answer of another length throws LangIDModelError.
using IdentifyMany =
    std::function<std::vector<std::string>(const std::vector<std::string>& texts)>;
void set_identified_languages(std::vector<Document>& documents,
                              const IdentifyMany& identify_many);

class LangIDProcessor : public PlanProcessor<LangIDPlan> {
 public:
  // The row of the processor table this class runs.
  static constexpr std::string_view kName = "langid";

  // Unloaded, with an empty language subset.
  LangIDProcessor();
  // Loaded from the bundle directory `model_path`.
  LangIDProcessor(std::filesystem::path model_path, bool verify_checksums,
                  std::vector<std::string> lang_subset);

  // Identifies the document's text and sets its language; the document keeps its language
  // when identification fails, and when it has no text (as in set_identified_languages).
  Document process(Document document) const override;
  // set_identified_languages with the model.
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
