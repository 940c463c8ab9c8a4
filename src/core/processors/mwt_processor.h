#pragma once

// Multi-word-token expansion, one document at a time.

#include <filesystem>
#include <string>
#include <utility>

#include "core/processors/plan_processor.h"
#include "models/text/mwt_plan.h"

namespace corvane {

class MWTProcessor : public DocumentPlanProcessor<MWTPlan> {
 public:
  // Unloaded: no model; processing reports that native inference is not implemented.
  MWTProcessor() : DocumentPlanProcessor("mwt") {}
  // Loaded from the bundle directory `model_path`.
  MWTProcessor(std::filesystem::path model_path, bool verify_checksums)
      : DocumentPlanProcessor("mwt", std::move(model_path), verify_checksums) {}

  std::string expand(const std::string& token) const { return loaded_plan().expand(token); }
};

}  // namespace corvane
