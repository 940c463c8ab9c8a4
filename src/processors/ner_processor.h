#pragma once

// Named-entity recognition. Lists of documents are tagged in shared batches, with the results
// (and, should tagging fail, the state left behind) of tagging one document after another.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/analysis/ner_plan.h"
#include "processors/plan_processor.h"

namespace corvane {

class NERProcessor : public BatchPlanProcessor<NERPlan> {
 public:
  // The row of the processor table this class runs.
  static constexpr std::string_view kName = "ner";

  // Unloaded: no model; processing reports that native inference is not implemented.
  NERProcessor() : BatchPlanProcessor(kName) {}
  // Loaded from the bundle directory `model_path`.
  NERProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor(kName, std::move(model_path), verify_checksums) {}

  // One entity tag per token of one sentence.
  std::vector<std::string> tag(const std::vector<std::string>& tokens) const {
    return loaded_plan().tag(tokens);
  }
};

}  // namespace corvane
