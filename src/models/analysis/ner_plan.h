#pragma once

// The named-entity tagger of an "ner" bundle: word, delta, character (and optionally
// transformer) features, a bidirectional LSTM tagger and a linear-chain CRF, one BIOES entity
// tag per token.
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

class NERPlan {
 public:
  // Opens the bundle directory (verifying its checksums when asked) and loads the model.
  NERPlan(std::filesystem::path bundle_path, bool verify_checksums);
  ~NERPlan();
  NERPlan(const NERPlan&) = delete;
  NERPlan& operator=(const NERPlan&) = delete;

  // The bundle the model was loaded from.
  const ModelBundle& bundle() const;

  // One entity tag per token of one sentence.
  std::vector<std::string> tag(const std::vector<std::string>& tokens) const;
  // Tags every token sentence by sentence, then rebuilds the document's entity spans.
  Document process(Document document) const;
  // `process` on each document in order; the sentences of all documents are tagged in shared
  // batches.
  std::vector<Document> process_many(std::vector<Document> documents) const;

  // The loaded model, defined for the recognizer's own sources in models/analysis/ner_model.h.
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
