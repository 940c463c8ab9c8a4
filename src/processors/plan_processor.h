#pragma once

// What the processor classes share: the plan they wrap. A processor is loaded (it holds a plan,
// created once and shared by its copies) or unloaded (no plan). Loaded processors hand
// documents to their plan; unloaded ones fall back to the base behaviour, which reports that
// native inference is not implemented, and refuse every model-specific method.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/model_bundle.h"
#include "core/processor.h"
#include "core/processor_table.h"

namespace corvane {

template <class Plan>
class PlanProcessor : public Processor {
 public:
  bool implemented() const override { return plan_ != nullptr; }

  std::optional<std::filesystem::path> bundle_path() const override {
    if (!plan_) return std::nullopt;
    return plan_->bundle().path();
  }

  // The plan, null when the processor is unloaded.
  const std::shared_ptr<Plan>& plan() const { return plan_; }

 protected:
  // Unloaded. `name` is the class's row of the processor table, which gives the
  // processor its name, requirements, provides and module.
  explicit PlanProcessor(std::string_view name) : Processor(builtin_processor_spec(name)) {}
  // Loaded: the plan opens the bundle and loads its model; its errors propagate with the
  // bundle's directory in a note.
  PlanProcessor(std::string_view name, std::filesystem::path model_path, bool verify_checksums)
      : Processor(builtin_processor_spec(name)),
        plan_(load(name, std::move(model_path), verify_checksums)) {}

  // The plan behind a model-specific method; an unloaded processor refuses.
  const Plan& loaded_plan() const {
    if (!plan_) {
      throw ProcessorNotImplementedError("the '" + name() +
                                         "' processor has no loaded model bundle");
    }
    return *plan_;
  }

 private:
  static std::shared_ptr<Plan> load(std::string_view name, std::filesystem::path model_path,
                                    bool verify_checksums) {
    const std::filesystem::path shown = model_path;
    return with_error_note(
        [&] { return std::make_shared<Plan>(std::move(model_path), verify_checksums); },
        [&] { return "while loading the '" + std::string(name) + "' bundle at " + shown.string(); });
  }

  std::shared_ptr<Plan> plan_;
};

// A processor whose plan annotates one document at a time (`Plan::process`); lists go through
// the base loop.
template <class Plan>
class DocumentPlanProcessor : public PlanProcessor<Plan> {
 public:
  Document process(Document document) const override {
    if (!this->plan()) return Processor::process(std::move(document));
    return this->plan()->process(std::move(document));
  }

 protected:
  using PlanProcessor<Plan>::PlanProcessor;
};

// A processor whose plan also takes a whole list in one call (`Plan::process_many`), so that
// it can batch across documents.
template <class Plan>
class BatchPlanProcessor : public DocumentPlanProcessor<Plan> {
 public:
  std::vector<Document> bulk_process(std::vector<Document> documents) const override {
    if (!this->plan()) return Processor::bulk_process(std::move(documents));
    return this->plan()->process_many(std::move(documents));
  }

 protected:
  using DocumentPlanProcessor<Plan>::DocumentPlanProcessor;
};

}  // namespace corvane
