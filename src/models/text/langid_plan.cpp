/*
 * Forwards the public language identifier to its loaded Impl: the constructor builds the Impl
 * inside load_plan parameterized with LangIDModelError, and identify reuses identify_many on a
 * list of one.
 */
#include "models/text/langid_plan.h"

#include "core/errors.h"
#include "models/text/langid_model.h"

namespace corvane {

LangIDPlan::LangIDPlan(std::filesystem::path bundle_path, bool verify_checksums)
    : impl_(load_plan<LangIDModelError>([&] {
        return std::make_unique<Impl>(std::move(bundle_path), verify_checksums);
      })) {}

LangIDPlan::~LangIDPlan() = default;

const ModelBundle& LangIDPlan::bundle() const { return *impl_->bundle; }

std::string LangIDPlan::identify(const std::string& text,
                                 const std::vector<std::string>& lang_subset) const {
  // identify_many returns one code per input text in order, so the only element is this text's
  // code.
  return impl_->identify_many({text}, lang_subset).front();
}

std::vector<std::string> LangIDPlan::identify_many(
    const std::vector<std::string>& texts, const std::vector<std::string>& lang_subset) const {
  return impl_->identify_many(texts, lang_subset);
}

}  // namespace corvane
