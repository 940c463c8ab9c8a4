// The langid model is not part of the engine yet. Its constructor refuses to load with an
// error that names the processor, so no plan object ever exists and the other members are
// never reached. The model's own source replaces this file.
#include "models/text/langid_plan.h"

#include "models/shared/model_not_built.h"

namespace corvane {

struct LangIDPlan::Impl {};

LangIDPlan::LangIDPlan(std::filesystem::path, bool) { throw_model_not_built("langid"); }

LangIDPlan::~LangIDPlan() = default;

const ModelBundle& LangIDPlan::bundle() const {
  throw_model_not_built("langid");
}

std::string LangIDPlan::identify(const std::string&, const std::vector<std::string>&) const {
  throw_model_not_built("langid");
}

std::vector<std::string> LangIDPlan::identify_many(const std::vector<std::string>&,
                                                   const std::vector<std::string>&) const {
  throw_model_not_built("langid");
}

}  // namespace corvane
