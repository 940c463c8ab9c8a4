#pragma once

// Small processors for the core tests, handed to pipelines by fake_processor_factory() in place
// of the engine's processor classes, so that the tests see what a pipeline asked of which
// processor without any model. A fake of kind K has K's row of the processor table and
// records every operation that ran, in order:
//   - unloaded: nothing but the base class, which reports that native inference is missing;
//   - loaded: opens its bundle directory for real (a ModelBundle, verifying checksums when
//     asked) and checks the bundle's processor kind; a lemmatizer whose bundle's configuration
//     sets "pos" requires pos as well, as the real one does;
//   - processing: langid sets each document's language to its first word, in place; tokenize
//     returns a new document of one-word tokens split at spaces, in the bundle's language; pos
//     sets every word's UPOS to "X"; lemma sets every lemma to the lower-cased text; the other
//     kinds leave documents as they are;
//   - lists: mwt takes them through the base loop, one document at a time; every other kind in
//     one call;
//   - a document operation fails with FakeProcessorFailure when a text contains "fail:<kind>"
//     (for example "fail:mwt").

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/error_notes.h"
#include "core/model_bundle.h"
#include "core/processor.h"
#include "core/processor_factory.h"

namespace corvane::testing {

// "<kind>.<operation>(<argument>)" for every operation that ran, in order: loading is
// "<kind>.load(<bundle directory name>)", `process` "<kind>.process(<text>)" and a list taken in
// one call "<kind>.bulk_process(<texts joined by |>)".
std::vector<std::string>& processor_calls();

// Thrown by a fake asked to fail; it gathers notes as the engine's own errors do.
class FakeProcessorFailure : public std::runtime_error, public ErrorNotes {
 public:
  using std::runtime_error::runtime_error;
};

class FakeProcessor : public Processor {
 public:
  // Unloaded.
  explicit FakeProcessor(const std::string& kind);
  // Loaded from the bundle directory `bundle_path`.
  FakeProcessor(const std::string& kind, const std::filesystem::path& bundle_path,
                bool verify_checksums, std::vector<std::string> lang_subset);

  bool implemented() const override { return bundle_ != nullptr; }
  Document process(Document document) const override;
  std::vector<Document> bulk_process(std::vector<Document> documents) const override;
  std::optional<std::filesystem::path> bundle_path() const override;

  // The opened bundle of a loaded fake.
  const ModelBundle& bundle() const { return *bundle_; }
  // As the factory passed it; every kind keeps it, so tests see what reached which processor.
  const std::vector<std::string>& lang_subset() const { return lang_subset_; }

 private:
  // Records the operation and fails it when a text asks for it.
  void run(const std::string& operation, const std::vector<std::string>& texts) const;
  Document annotate(Document document) const;

  std::shared_ptr<ModelBundle> bundle_;
  std::vector<std::string> lang_subset_;
};

ProcessorFactory fake_processor_factory();

}  // namespace corvane::testing
