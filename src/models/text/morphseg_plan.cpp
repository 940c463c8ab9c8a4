// The morphseg model is not part of the engine yet. Its constructor refuses to load with an
// error that names the processor, so no plan object ever exists and the other members are
// never reached. The model's own source replaces this file.
#include "models/text/morphseg_plan.h"

#include "models/shared/model_not_built.h"

namespace corvane {

struct MorphSegPlan::Impl {};

MorphSegPlan::MorphSegPlan(std::filesystem::path, bool) { throw_model_not_built("morphseg"); }

MorphSegPlan::~MorphSegPlan() = default;

const ModelBundle& MorphSegPlan::bundle() const {
  throw_model_not_built("morphseg");
}

std::vector<std::string> MorphSegPlan::segment(const std::string&) const {
  throw_model_not_built("morphseg");
}

std::vector<std::vector<std::string>> MorphSegPlan::segment_many(
    const std::vector<std::string>&) const {
  throw_model_not_built("morphseg");
}

Document MorphSegPlan::process(Document) const {
  throw_model_not_built("morphseg");
}

std::vector<Document> MorphSegPlan::process_many(std::vector<Document>) const {
  throw_model_not_built("morphseg");
}

}  // namespace corvane
