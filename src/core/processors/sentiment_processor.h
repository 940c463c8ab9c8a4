#pragma once

// Sentence sentiment classification.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/processors/plan_processor.h"
#include "models/analysis/sentiment_plan.h"

namespace corvane {

class SentimentProcessor : public BatchPlanProcessor<SentimentPlan> {
 public:
  // Unloaded: no model; processing reports that native inference is not implemented.
  SentimentProcessor() : BatchPlanProcessor("sentiment") {}
  // Loaded from the bundle directory `model_path`.
  SentimentProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor("sentiment", std::move(model_path), verify_checksums) {}

  std::int64_t classify(const std::vector<std::string>& tokens) const {
    return loaded_plan().classify(tokens);
  }
  std::vector<std::int64_t> classify_many(const std::vector<std::vector<std::string>>& sentences,
                                          std::uint64_t batch_size) const {
    return loaded_plan().classify_many(sentences, batch_size);
  }
};

}  // namespace corvane
