#include "models/text/mwt_plan.h"

#include <utility>

#include "core/errors.h"
#include "models/text/mwt_model.h"
#include "models/text/mwt_rewrite.h"

namespace corvane {

MWTPlan::MWTPlan(std::filesystem::path bundle_path, bool verify_checksums)
    : impl_(load_plan<MWTModelError>([&] {
        return std::make_unique<Impl>(std::move(bundle_path), verify_checksums);
      })) {}

MWTPlan::~MWTPlan() = default;

const ModelBundle& MWTPlan::bundle() const { return *impl_->bundle; }

std::string MWTPlan::expand(const std::string& token) const { return impl_->expand(token); }

Document MWTPlan::process(Document document) const { return impl_->process(std::move(document)); }

Document MWTPlan::Impl::process(Document document) const {
  // Every distinct marked token is expanded once per document, the model running over all of
  // them together.
  return rewrite_marked_tokens(std::move(document), [this](const std::vector<std::string>& tokens) {
    return expand_many(tokens);
  });
}

}  // namespace corvane
