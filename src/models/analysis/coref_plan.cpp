// The coref model is not part of the engine yet. Its constructor refuses to load with an
// error that names the processor, so no plan object ever exists and the other members are
// never reached. The model's own source replaces this file.
#include "models/analysis/coref_plan.h"

#include "models/shared/model_not_built.h"

namespace corvane {

struct CorefPlan::Impl {};

CorefPlan::CorefPlan(std::filesystem::path, bool) { throw_model_not_built("coref"); }

CorefPlan::~CorefPlan() = default;

const ModelBundle& CorefPlan::bundle() const {
  throw_model_not_built("coref");
}

bool CorefPlan::predicts_singletons() const {
  throw_model_not_built("coref");
}

bool CorefPlan::predicts_zero_anaphora() const {
  throw_model_not_built("coref");
}

CorefPrediction CorefPlan::resolve(const std::vector<std::string>&,
                                   const std::vector<std::uint64_t>&,
                                   std::vector<std::string>) const {
  throw_model_not_built("coref");
}

Document CorefPlan::process(Document) const {
  throw_model_not_built("coref");
}

std::vector<Document> CorefPlan::process_many(std::vector<Document>) const {
  throw_model_not_built("coref");
}

}  // namespace corvane
