// The pos model is not part of the engine yet. Its constructor refuses to load with an
// error that names the processor, so no plan object ever exists and the other members are
// never reached. The model's own source replaces this file.
#include "models/syntax/pos_plan.h"

#include "models/shared/model_not_built.h"

namespace corvane {

struct POSPlan::Impl {};

POSPlan::POSPlan(std::filesystem::path, bool) { throw_model_not_built("pos"); }

POSPlan::~POSPlan() = default;

const ModelBundle& POSPlan::bundle() const {
  throw_model_not_built("pos");
}

Document POSPlan::process(Document) const {
  throw_model_not_built("pos");
}

std::vector<Document> POSPlan::process_many(std::vector<Document>) const {
  throw_model_not_built("pos");
}

}  // namespace corvane
