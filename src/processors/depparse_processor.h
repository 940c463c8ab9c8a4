#pragma once

// Dependency parsing; it runs only through process and bulk_process.

#include <filesystem>
#include <string_view>
#include <utility>

#include "models/syntax/depparse_plan.h"
#include "processors/plan_processor.h"

namespace corvane {

class DepparseProcessor : public BatchPlanProcessor<DepparsePlan> {
 public:
  // The row of the processor table this class runs.
  static constexpr std::string_view kName = "depparse";

  // Unloaded: no model; processing reports that native inference is not implemented.
  DepparseProcessor() : BatchPlanProcessor(kName) {}
  // Loaded from the bundle directory `model_path`.
  DepparseProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor(kName, std::move(model_path), verify_checksums) {}
};

}  // namespace corvane
