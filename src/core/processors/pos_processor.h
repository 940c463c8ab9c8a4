#pragma once

// Part-of-speech and feature tagging; it runs only through process and bulk_process.

#include <filesystem>
#include <utility>

#include "core/processors/plan_processor.h"
#include "models/syntax/pos_plan.h"

namespace corvane {

class POSProcessor : public BatchPlanProcessor<POSPlan> {
 public:
  // Unloaded: no model; processing reports that native inference is not implemented.
  POSProcessor() : BatchPlanProcessor("pos") {}
  // Loaded from the bundle directory `model_path`.
  POSProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor("pos", std::move(model_path), verify_checksums) {}
};

}  // namespace corvane
