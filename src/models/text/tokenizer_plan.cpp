/*
 * Forwards each public call of TokenizerPlan to its Impl, which holds the loaded model; the
 * constructor builds that Impl inside load_plan, and every other method only reads it.
 */
#include "models/text/tokenizer_plan.h"

#include "core/errors.h"
#include "models/text/tokenizer_model.h"

namespace corvane {

TokenizerPlan::TokenizerPlan(std::filesystem::path bundle_path, bool verify_checksums)
    : impl_(load_plan<TokenizerModelError>([&] {
        return std::make_unique<Impl>(std::move(bundle_path), verify_checksums);
      })) {}

TokenizerPlan::~TokenizerPlan() = default;

const ModelBundle& TokenizerPlan::bundle() const { return *impl_->bundle; }

std::vector<int> TokenizerPlan::predict_labels(const std::string& text) const {
  const std::vector<Paragraph> paragraphs = split_paragraphs(text, impl_->skip_newline);
  // Labels are produced per paragraph, so text that splits into two or more paragraphs is refused
  // rather than labelled as one; text giving no paragraph yields an empty vector.
  if (paragraphs.size() > 1)
    throw TokenizerModelError("predict_labels expects text containing one tokenizer paragraph");
  if (paragraphs.empty()) return {};
  const LabelVector labels = impl_->predict_paragraph(paragraphs[0]);
  return std::vector<int>(labels.begin(), labels.end());
}

Document TokenizerPlan::process(const Document& document) const {
  return impl_->process(document);
}

std::vector<Document> TokenizerPlan::process_many(const std::vector<Document>& documents) const {
  return impl_->process_many(documents);
}

}  // namespace corvane
