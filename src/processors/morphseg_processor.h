#pragma once

// Morphological segmentation.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/text/morphseg_plan.h"
#include "processors/plan_processor.h"

namespace corvane {

class MorphSegProcessor : public BatchPlanProcessor<MorphSegPlan> {
 public:
  // The row of the processor table this class runs.
  static constexpr std::string_view kName = "morphseg";

  // Unloaded: no model; processing reports that native inference is not implemented.
  MorphSegProcessor() : BatchPlanProcessor(kName) {}
  // Loaded from the bundle directory `model_path`.
  MorphSegProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor(kName, std::move(model_path), verify_checksums) {}

  std::vector<std::string> segment(const std::string& word) const {
    return loaded_plan().segment(word);
  }
  std::vector<std::vector<std::string>> segment_many(const std::vector<std::string>& words) const {
    return loaded_plan().segment_many(words);
  }
};

}  // namespace corvane
