// The ner model is not part of the engine yet. Its constructor refuses to load with an
// error that names the processor, so no plan object ever exists and the other members are
// never reached. The model's own source replaces this file.
#include "models/analysis/ner_plan.h"

#include "models/shared/model_not_built.h"

namespace corvane {

struct NERPlan::Impl {};

NERPlan::NERPlan(std::filesystem::path, bool) { throw_model_not_built("ner"); }

NERPlan::~NERPlan() = default;

const ModelBundle& NERPlan::bundle() const {
  throw_model_not_built("ner");
}

std::vector<std::string> NERPlan::tag(const std::vector<std::string>&) const {
  throw_model_not_built("ner");
}

Document NERPlan::process(Document) const {
  throw_model_not_built("ner");
}

}  // namespace corvane
