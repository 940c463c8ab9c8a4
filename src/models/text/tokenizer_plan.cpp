// The tokenize model is not part of the engine yet. Its constructor refuses to load with an
// error that names the processor, so no plan object ever exists and the other members are
// never reached. The model's own source replaces this file.
#include "models/text/tokenizer_plan.h"

#include "models/shared/model_not_built.h"

namespace corvane {

struct TokenizerPlan::Impl {};

TokenizerPlan::TokenizerPlan(std::filesystem::path, bool) { throw_model_not_built("tokenize"); }

TokenizerPlan::~TokenizerPlan() = default;

const ModelBundle& TokenizerPlan::bundle() const {
  throw_model_not_built("tokenize");
}

std::vector<int> TokenizerPlan::predict_labels(const std::string&) const {
  throw_model_not_built("tokenize");
}

Document TokenizerPlan::process(const Document&) const {
  throw_model_not_built("tokenize");
}

std::vector<Document> TokenizerPlan::process_many(const std::vector<Document>&) const {
  throw_model_not_built("tokenize");
}

}  // namespace corvane
