/*
 * Forwards the public parser's calls to its Impl. The constructor builds the Impl inside
 * load_plan, with DepparseModelError as the error type.
 */
#include "models/syntax/depparse_plan.h"

#include "core/errors.h"
#include "models/syntax/depparse_model.h"

namespace corvane {

DepparsePlan::DepparsePlan(std::filesystem::path bundle_path, bool verify_checksums)
    : impl_(load_plan<DepparseModelError>([&] {
        return std::make_unique<Impl>(std::move(bundle_path), verify_checksums);
      })) {}

// Defaulted here, where Impl is a complete type, so the unique_ptr can destroy it.
DepparsePlan::~DepparsePlan() = default;

const ModelBundle& DepparsePlan::bundle() const { return *impl_->bundle; }

Document DepparsePlan::process(Document document) const {
  return impl_->process(std::move(document));
}

std::vector<Document> DepparsePlan::process_many(std::vector<Document> documents) const {
  return impl_->process_many(std::move(documents));
}

}  // namespace corvane
