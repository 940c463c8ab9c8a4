#pragma once

// Lemmatization. A model that takes a part-of-speech tag with every word makes the processor
// require the tagger as well, so inside a pipeline it must follow pos.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/processors/plan_processor.h"
#include "models/text/lemma_plan.h"

namespace corvane {

class LemmaProcessor : public BatchPlanProcessor<LemmaPlan> {
 public:
  // Unloaded: requires tokenize only.
  LemmaProcessor() : BatchPlanProcessor("lemma") {}
  // Loaded from the bundle directory `model_path`; requires tokenize, and pos when the model
  // uses part-of-speech tags.
  LemmaProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor("lemma", std::move(model_path), verify_checksums) {
    if (plan()->uses_pos()) set_requirements({"tokenize", "pos"});
  }

  std::string lemmatize(const std::string& word, const std::optional<std::string>& pos) const {
    return loaded_plan().lemmatize(word, pos);
  }
};

}  // namespace corvane
