/*
 * A processor without its own inference keeps its table row and refuses to process. bulk_process
 * drives process one document at a time, so a subclass that overrides only process still handles
 * lists.
 */
#include "core/processor.h"

#include <utility>

#include "core/call_interruption.h"
#include "core/error_notes.h"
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
  for (std::size_t i = 0; i < documents.size(); ++i) {
    interruption_point();
    try {
      // Each document is moved in and its result is put back in the same slot.
      documents[i] = process(std::move(documents[i]));
    } catch (const ProcessorNotImplementedError&) {
      throw;  // a processor without a model refuses every document alike: no document's failure
    } catch (...) {
      // Any other error gets a note with the index i of the failing document.
      rethrow_with_note(listed_document_note(i));
    }
  }
  return documents;
}

std::optional<std::filesystem::path> Processor::bundle_path() const { return std::nullopt; }

}  // namespace corvane
