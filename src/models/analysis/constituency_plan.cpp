// The constituency model is not part of the engine yet. Its constructor refuses to load with an
// error that names the processor, so no plan object ever exists and the other members are
// never reached. The model's own source replaces this file.
#include "models/analysis/constituency_plan.h"

#include "models/shared/model_not_built.h"

namespace corvane {

struct ConstituencyPlan::Impl {};

ConstituencyPlan::ConstituencyPlan(std::filesystem::path, bool) {
  throw_model_not_built("constituency");
}

ConstituencyPlan::~ConstituencyPlan() = default;

const ModelBundle& ConstituencyPlan::bundle() const {
  throw_model_not_built("constituency");
}

bool ConstituencyPlan::uses_xpos() const {
  throw_model_not_built("constituency");
}

ConstituencyTree ConstituencyPlan::parse(const std::vector<std::string>&,
                                         const std::vector<std::string>&) const {
  throw_model_not_built("constituency");
}

std::vector<ConstituencyTree> ConstituencyPlan::parse_many(
    const std::vector<std::vector<std::string>>&,
    const std::vector<std::vector<std::string>>&) const {
  throw_model_not_built("constituency");
}

Document ConstituencyPlan::process(Document) const {
  throw_model_not_built("constituency");
}

std::vector<Document> ConstituencyPlan::process_many(std::vector<Document>) const {
  throw_model_not_built("constituency");
}

}  // namespace corvane
