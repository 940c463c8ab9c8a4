#pragma once

// Coreference resolution.

#include <filesystem>
#include <string_view>
#include <utility>

#include "models/analysis/coref_plan.h"
#include "processors/plan_processor.h"

namespace corvane {

class CorefProcessor : public BatchPlanProcessor<CorefPlan> {
 public:
  // The row of the processor table this class runs.
  static constexpr std::string_view kName = "coref";

  // Unloaded: no model; processing reports that native inference is not implemented.
  CorefProcessor() : BatchPlanProcessor(kName) {}
  // Loaded from the bundle directory `model_path`.
  CorefProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor(kName, std::move(model_path), verify_checksums) {}

  bool predicts_singletons() const { return loaded_plan().predicts_singletons(); }
  bool predicts_zero_anaphora() const { return loaded_plan().predicts_zero_anaphora(); }
};

}  // namespace corvane
