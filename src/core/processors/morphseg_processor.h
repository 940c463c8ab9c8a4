#pragma once

// Morphological segmentation.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/processors/plan_processor.h"
#include "models/text/morphseg_plan.h"

namespace corvane {

class MorphSegProcessor : public BatchPlanProcessor<MorphSegPlan> {
 public:
  // Unloaded: no model; processing reports that native inference is not implemented.
  MorphSegProcessor() : BatchPlanProcessor("morphseg") {}
  // Loaded from the bundle directory `model_path`.
  MorphSegProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor("morphseg", std::move(model_path), verify_checksums) {}

  std::vector<std::string> segment(const std::string& word) const {
    return loaded_plan().segment(word);
  }
  std::vector<std::vector<std::string>> segment_many(const std::vector<std::string>& words) const {
    return loaded_plan().segment_many(words);
  }
};

}  // namespace corvane
