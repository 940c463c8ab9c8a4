/*
 * A thin forwarder: the constructor builds the implementation inside a lambda handed to load_plan,
 * parameterised with NERModelError, and every later call reads the same Impl through impl_.
 */
#include "models/analysis/ner_plan.h"

#include "core/errors.h"
#include "models/analysis/ner_model.h"

namespace corvane {

NERPlan::NERPlan(std::filesystem::path bundle_path, bool verify_checksums)
    : impl_(load_plan<NERModelError>([&] {
        return std::make_unique<Impl>(std::move(bundle_path), verify_checksums);
      })) {}

// Defined here, where Impl is a complete type, because unique_ptr<Impl> needs the full definition
// to destroy it.
NERPlan::~NERPlan() = default;

const ModelBundle& NERPlan::bundle() const { return *impl_->bundle; }

std::vector<std::string> NERPlan::tag(const std::vector<std::string>& tokens) const {
  return impl_->tag(tokens);
}

Document NERPlan::process(Document document) const { return impl_->process(std::move(document)); }

std::vector<Document> NERPlan::process_many(std::vector<Document> documents) const {
  return impl_->process_many(std::move(documents));
}

}  // namespace corvane
