// The mwt model is not part of the engine yet. Its constructor refuses to load with an
// error that names the processor, so no plan object ever exists and the other members are
// never reached. The model's own source replaces this file.
#include "models/text/mwt_plan.h"

#include "models/shared/model_not_built.h"

namespace corvane {

struct MWTPlan::Impl {};

MWTPlan::MWTPlan(std::filesystem::path, bool) { throw_model_not_built("mwt"); }

MWTPlan::~MWTPlan() = default;

const ModelBundle& MWTPlan::bundle() const {
  throw_model_not_built("mwt");
}

std::string MWTPlan::expand(const std::string&) const {
  throw_model_not_built("mwt");
}

Document MWTPlan::process(Document) const {
  throw_model_not_built("mwt");
}

}  // namespace corvane
