#pragma once

// Tokenization and sentence splitting. Unlike the other processors it returns a new document,
// built from the given document's text, in the language of its model's bundle.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/processors/plan_processor.h"
#include "models/text/tokenizer_plan.h"

namespace corvane {

class TokenizeProcessor : public BatchPlanProcessor<TokenizerPlan> {
 public:
  // Unloaded: no model; processing reports that native inference is not implemented.
  TokenizeProcessor() : BatchPlanProcessor("tokenize") {}
  // Loaded from the bundle directory `model_path`.
  TokenizeProcessor(std::filesystem::path model_path, bool verify_checksums)
      : BatchPlanProcessor("tokenize", std::move(model_path), verify_checksums) {}

  // One label per character unit of the text's only paragraph.
  std::vector<int> predict_labels(const std::string& text) const {
    return loaded_plan().predict_labels(text);
  }
};

}  // namespace corvane
