/*
 * Forwards each public call of the constituency parser to its private Impl, which the constructor
 * builds through load_plan, typed with ConstituencyModelError. A single-sentence parse is sent to
 * Impl's batch parse as one-element batches, and documents are moved into Impl.
 */
#include "models/analysis/constituency_plan.h"

#include "core/errors.h"
#include "models/analysis/constituency_model.h"
#include "models/shared/transformer_asset.h"

namespace corvane {

ConstituencyPlan::ConstituencyPlan(std::filesystem::path bundle_path, bool verify_checksums)
    : impl_(load_plan<ConstituencyModelError>([&] {
        return std::make_unique<Impl>(std::move(bundle_path), verify_checksums);
      })) {}

// Defaulted here, where Impl is a complete type, because a unique_ptr's deleter cannot destroy an
// incomplete type.
ConstituencyPlan::~ConstituencyPlan() = default;

const ModelBundle& ConstituencyPlan::bundle() const { return *impl_->bundle; }

bool ConstituencyPlan::uses_xpos() const { return impl_->uses_xpos; }

ConstituencyTree ConstituencyPlan::parse(const std::vector<std::string>& words,
                                         const std::vector<std::string>& tags) const {
  // Taking front() relies on the batch parse returning one tree per input sentence.
  return impl_->parse_many({words}, {tags}).front();
}

std::vector<ConstituencyTree> ConstituencyPlan::parse_many(
    const std::vector<std::vector<std::string>>& sentences,
    const std::vector<std::vector<std::string>>& tags) const {
  return impl_->parse_many(sentences, tags);
}

Document ConstituencyPlan::process(Document document) const {
  return impl_->process(std::move(document));
}

std::vector<Document> ConstituencyPlan::process_many(std::vector<Document> documents) const {
  return impl_->process_many(std::move(documents));
}

}  // namespace corvane
