#include "core/processor.h"

#include <utility>

#include "core/call_interruption.h"
#include "core/errors.h"

namespace corvane {

Processor::Processor(ProcessorSpec spec)
    : name_(std::move(spec.name)),
      requirements_(std::move(spec.requirements)),
      provides_(std::move(spec.provides)),
      module_(std::move(spec.module)) {}

bool Processor::implemented() const { return false; }

Document Processor::process(Document) const {
  throw ProcessorNotImplementedError("the '" + name_ +
                                     "' processor is registered but native inference is not "
                                     "implemented");
}

std::vector<Document> Processor::bulk_process(std::vector<Document> documents) const {
  for (auto& document : documents) {
    interruption_point();
    document = process(std::move(document));
  }
  return documents;
}

std::optional<std::filesystem::path> Processor::bundle_path() const { return std::nullopt; }

}  // namespace corvane
