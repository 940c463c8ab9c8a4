#pragma once

// The dependency parser of a "depparse" bundle.
// The model itself lives behind a private implementation, so no tensor library header is
// reached from here. A plan is loaded completely by its constructor and only read afterwards;
// it keeps the bundle it was loaded from for its whole life, since its tensors view the
// bundle's mapped memory.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/document.h"

namespace corvane {

class ModelBundle;

class DepparsePlan {
 public:
  // Opens the bundle directory (verifying its checksums when asked) and loads the model.
  DepparsePlan(std::filesystem::path bundle_path, bool verify_checksums);
  ~DepparsePlan();
  DepparsePlan(const DepparsePlan&) = delete;
  DepparsePlan& operator=(const DepparsePlan&) = delete;

  // The bundle the model was loaded from.
  const ModelBundle& bundle() const;

  // Sets the head and relation of every word; the words must carry UPOS or XPOS.
  Document process(Document document) const;
  // The same for a list, the sentences of all documents in shared batches.
  std::vector<Document> process_many(std::vector<Document> documents) const;

  // The loaded model, defined for the parser's own sources, tests and benchmarks in
  // models/syntax/depparse_model.h.
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
