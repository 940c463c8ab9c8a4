#pragma once

// Constituency parsing.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/analysis/constituency_plan.h"
#include "processors/plan_processor.h"

namespace corvane {

class ConstituencyProcessor : public BatchPlanProcessor<ConstituencyPlan> {
 public:
  // The row of the processor table this class runs.
  static constexpr std::string_view kName = "constituency";

  // Unloaded: no model; processing reports that native inference is not implemented.
  ConstituencyProcessor() : BatchPlanProcessor(kName) {}
  // Loaded from the bundle directory `model_path`.
  ConstituencyProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor(kName, std::move(model_path), verify_checksums) {}

  bool uses_xpos() const { return loaded_plan().uses_xpos(); }
  ConstituencyTree parse(const std::vector<std::string>& words,
                         const std::vector<std::string>& tags) const {
    return loaded_plan().parse(words, tags);
  }
  std::vector<ConstituencyTree> parse_many(
      const std::vector<std::vector<std::string>>& sentences,
      const std::vector<std::vector<std::string>>& tags) const {
    return loaded_plan().parse_many(sentences, tags);
  }
};

}  // namespace corvane
