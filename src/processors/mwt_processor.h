#pragma once

// Multi-word-token expansion, one document at a time.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "models/text/mwt_plan.h"
#include "processors/plan_processor.h"

namespace corvane {

class MWTProcessor : public DocumentPlanProcessor<MWTPlan> {
 public:
  // The row of the processor table this class runs.
  static constexpr std::string_view kName = "mwt";

  // Unloaded: no model; processing reports that native inference is not implemented.
  MWTProcessor() : DocumentPlanProcessor(kName) {}
  // Loaded from the bundle directory `model_path`.
  MWTProcessor(std::filesystem::path model_path, bool verify_checksums)
      : DocumentPlanProcessor(kName, std::move(model_path), verify_checksums) {}

  std::string expand(const std::string& token) const { return loaded_plan().expand(token); }
};

}  // namespace corvane
