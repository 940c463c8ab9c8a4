#pragma once

// The part-of-speech and feature tagger of a "pos" bundle.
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

class POSPlan {
 public:
  // Opens the bundle directory (verifying its checksums when asked) and loads the model.
  POSPlan(std::filesystem::path bundle_path, bool verify_checksums);
  ~POSPlan();
  POSPlan(const POSPlan&) = delete;
  POSPlan& operator=(const POSPlan&) = delete;

  // The bundle the model was loaded from.
  const ModelBundle& bundle() const;

  // Sets UPOS, XPOS and FEATS on every word.
  Document process(Document document) const;
  // The same for a list, the sentences of all documents in shared batches.
  std::vector<Document> process_many(std::vector<Document> documents) const;

  // The loaded model, defined for the tagger's own sources, tests and benchmarks in
  // models/syntax/pos_model.h.
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
