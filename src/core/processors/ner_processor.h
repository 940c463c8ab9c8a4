#pragma once

// Named-entity recognition. Lists of documents are tagged in shared batches, with the results
// (and, should tagging fail, the state left behind) of tagging one document after another.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/processors/plan_processor.h"
#include "models/analysis/ner_plan.h"

namespace corvane {

class NERProcessor : public BatchPlanProcessor<NERPlan> {
 public:
  // Unloaded: no model; processing reports that native inference is not implemented.
  NERProcessor() : BatchPlanProcessor("ner") {}
  // Loaded from the bundle directory `model_path`.
  NERProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor("ner", std::move(model_path), verify_checksums) {}

  // One entity tag per token of one sentence.
  std::vector<std::string> tag(const std::vector<std::string>& tokens) const {
    return loaded_plan().tag(tokens);
  }
};

}  // namespace corvane
