#pragma once

// Part-of-speech and feature tagging; it runs only through process and bulk_process.

#include <filesystem>
#include <string_view>
#include <utility>

#include "models/syntax/pos_plan.h"
#include "processors/plan_processor.h"

namespace corvane {

class POSProcessor : public BatchPlanProcessor<POSPlan> {
 public:
  // The row of the processor table this class runs.
  static constexpr std::string_view kName = "pos";

  // Unloaded: no model; processing reports that native inference is not implemented.
  POSProcessor() : BatchPlanProcessor(kName) {}
  // Loaded from the bundle directory `model_path`.
  POSProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor(kName, std::move(model_path), verify_checksums) {}
};

}  // namespace corvane
