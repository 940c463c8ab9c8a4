#pragma once

// Sentence sentiment classification.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/analysis/sentiment_plan.h"
#include "processors/plan_processor.h"

namespace corvane {

class SentimentProcessor : public BatchPlanProcessor<SentimentPlan> {
 public:
  // The row of the processor table this class runs.
  static constexpr std::string_view kName = "sentiment";

  // Unloaded: no model; processing reports that native inference is not implemented.
  SentimentProcessor() : BatchPlanProcessor(kName) {}
  // Loaded from the bundle directory `model_path`.
  SentimentProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor(kName, std::move(model_path), verify_checksums) {}

  std::int64_t classify(const std::vector<std::string>& tokens) const {
    return loaded_plan().classify(tokens);
  }
  std::vector<std::int64_t> classify_many(const std::vector<std::vector<std::string>>& sentences,
                                          std::uint64_t batch_size) const {
    return loaded_plan().classify_many(sentences, batch_size);
  }
};

}  // namespace corvane
