#pragma once

// Dependency parsing; it runs only through process and bulk_process.

#include <filesystem>
#include <utility>

#include "core/processors/plan_processor.h"
#include "models/syntax/depparse_plan.h"

namespace corvane {

class DepparseProcessor : public BatchPlanProcessor<DepparsePlan> {
 public:
  // Unloaded: no model; processing reports that native inference is not implemented.
  DepparseProcessor() : BatchPlanProcessor("depparse") {}
  // Loaded from the bundle directory `model_path`.
  DepparseProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor("depparse", std::move(model_path), verify_checksums) {}
};

}  // namespace corvane
