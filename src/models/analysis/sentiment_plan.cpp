// The sentiment model is not part of the engine yet. Its constructor refuses to load with an
// error that names the processor, so no plan object ever exists and the other members are
// never reached. The model's own source replaces this file.
#include "models/analysis/sentiment_plan.h"

#include "models/shared/model_not_built.h"

namespace corvane {

struct SentimentPlan::Impl {};

SentimentPlan::SentimentPlan(std::filesystem::path, bool) { throw_model_not_built("sentiment"); }

SentimentPlan::~SentimentPlan() = default;

const ModelBundle& SentimentPlan::bundle() const {
  throw_model_not_built("sentiment");
}

int SentimentPlan::classify(const std::vector<std::string>&) const {
  throw_model_not_built("sentiment");
}

std::vector<int> SentimentPlan::classify_many(const std::vector<std::vector<std::string>>&,
                                              std::uint64_t) const {
  throw_model_not_built("sentiment");
}

Document SentimentPlan::process(Document) const {
  throw_model_not_built("sentiment");
}

std::vector<Document> SentimentPlan::process_many(std::vector<Document>) const {
  throw_model_not_built("sentiment");
}

}  // namespace corvane
