/*
 * Forwards every POSPlan call to its Impl, which the constructor builds inside a lambda passed to
 * load_plan with POSModelError as its error type.
 */
#include "models/syntax/pos_plan.h"

#include "core/errors.h"
#include "models/syntax/pos_model.h"

namespace corvane {

POSPlan::POSPlan(std::filesystem::path bundle_path, bool verify_checksums)
    : impl_(load_plan<POSModelError>([&] {
        return std::make_unique<Impl>(std::move(bundle_path), verify_checksums);
      })) {}

// Defaulted here, where Impl is a complete type, since the unique_ptr must see the full type to
// delete it.
POSPlan::~POSPlan() = default;

const ModelBundle& POSPlan::bundle() const { return *impl_->bundle; }

Document POSPlan::process(Document document) const { return impl_->process(std::move(document)); }

std::vector<Document> POSPlan::process_many(std::vector<Document> documents) const {
  return impl_->process_many(std::move(documents));
}

}  // namespace corvane
