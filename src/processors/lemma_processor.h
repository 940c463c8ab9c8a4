#pragma once

// Lemmatization. A model that takes a part-of-speech tag with every word makes the processor
// require the tagger as well, so inside a pipeline it must follow pos.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "models/text/lemma_plan.h"
#include "processors/plan_processor.h"

namespace corvane {

class LemmaProcessor : public BatchPlanProcessor<LemmaPlan> {
 public:
  // The row of the processor table this class runs.
  static constexpr std::string_view kName = "lemma";

  // Unloaded: requires tokenize only.
  LemmaProcessor() : BatchPlanProcessor(kName) {}
  // Loaded from the bundle directory `model_path`; requires tokenize, and pos when the model
  // uses part-of-speech tags.
  LemmaProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor(kName, std::move(model_path), verify_checksums) {
    if (plan()->uses_pos()) set_requirements({"tokenize", "pos"});
  }

  std::string lemmatize(const std::string& word, const std::optional<std::string>& pos) const {
    return loaded_plan().lemmatize(word, pos);
  }
};

}  // namespace corvane
