#pragma once

// Coreference resolution.

#include <filesystem>
#include <utility>

#include "core/processors/plan_processor.h"
#include "models/analysis/coref_plan.h"

namespace corvane {

class CorefProcessor : public BatchPlanProcessor<CorefPlan> {
 public:
  // Unloaded: no model; processing reports that native inference is not implemented.
  CorefProcessor() : BatchPlanProcessor("coref") {}
  // Loaded from the bundle directory `model_path`.
  CorefProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor("coref", std::move(model_path), verify_checksums) {}

  bool predicts_singletons() const { return loaded_plan().predicts_singletons(); }
  bool predicts_zero_anaphora() const { return loaded_plan().predicts_zero_anaphora(); }
};

}  // namespace corvane
