// The lemma model is not part of the engine yet. Its constructor refuses to load with an
// error that names the processor, so no plan object ever exists and the other members are
// never reached. The model's own source replaces this file.
#include "models/text/lemma_plan.h"

#include "models/shared/model_not_built.h"

namespace corvane {

struct LemmaPlan::Impl {};

LemmaPlan::LemmaPlan(std::filesystem::path, bool) { throw_model_not_built("lemma"); }

LemmaPlan::~LemmaPlan() = default;

const ModelBundle& LemmaPlan::bundle() const {
  throw_model_not_built("lemma");
}

bool LemmaPlan::uses_pos() const {
  throw_model_not_built("lemma");
}

std::string LemmaPlan::lemmatize(const std::string&, const std::optional<std::string>&) const {
  throw_model_not_built("lemma");
}

Document LemmaPlan::process(Document) const {
  throw_model_not_built("lemma");
}

std::vector<Document> LemmaPlan::process_many(std::vector<Document>) const {
  throw_model_not_built("lemma");
}

}  // namespace corvane
