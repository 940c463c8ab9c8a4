// The depparse model is not part of the engine yet. Its constructor refuses to load with an
// error that names the processor, so no plan object ever exists and the other members are
// never reached. The model's own source replaces this file.
#include "models/syntax/depparse_plan.h"

#include "models/shared/model_not_built.h"

namespace corvane {

struct DepparsePlan::Impl {};

DepparsePlan::DepparsePlan(std::filesystem::path, bool) { throw_model_not_built("depparse"); }

DepparsePlan::~DepparsePlan() = default;

const ModelBundle& DepparsePlan::bundle() const {
  throw_model_not_built("depparse");
}

Document DepparsePlan::process(Document) const {
  throw_model_not_built("depparse");
}

std::vector<Document> DepparsePlan::process_many(std::vector<Document>) const {
  throw_model_not_built("depparse");
}

}  // namespace corvane
