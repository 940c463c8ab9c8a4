#pragma once

// Tokenization and sentence splitting. Unlike the other processors it returns a new document,
// built from the given document's text, in the language of its model's bundle.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/text/tokenizer_plan.h"
#include "processors/plan_processor.h"

namespace corvane {

class TokenizeProcessor : public BatchPlanProcessor<TokenizerPlan> {
 public:
  // The row of the processor table this class runs.
  static constexpr std::string_view kName = "tokenize";

  // Unloaded: no model; processing reports that native inference is not implemented.
  TokenizeProcessor() : BatchPlanProcessor(kName) {}
  // Loaded from the bundle directory `model_path`.
  TokenizeProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor(kName, std::move(model_path), verify_checksums) {}

  // One label per character unit of the text's only paragraph.
  std::vector<int> predict_labels(const std::string& text) const {
    return loaded_plan().predict_labels(text);
  }
};

}  // namespace corvane
