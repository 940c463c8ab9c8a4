#pragma once

// The coreference resolver of a "coref" bundle.
// The model itself lives behind a private implementation, so no tensor library header is
// reached from here. A plan is loaded completely by its constructor and only read afterwards;
// it keeps the bundle it was loaded from for its whole life, since its tensors view the
// bundle's mapped memory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/document.h"
#include "models/analysis/coref_prediction.h"

namespace corvane {

class ModelBundle;

class CorefPlan {
 public:
  // Opens the bundle directory (verifying its checksums when asked) and loads the model. Throws
  // CorefModelError for the model's own checks, ModelBundleError for a bundle that cannot be
  // opened, TransformerError (or a tokenizer's error) for its transformer, and, unlike the
  // other plans, json::JsonError unchanged for malformed assets.
  CorefPlan(std::filesystem::path bundle_path, bool verify_checksums);
  ~CorefPlan();
  CorefPlan(const CorefPlan&) = delete;
  CorefPlan& operator=(const CorefPlan&) = delete;

  // The bundle the model was loaded from.
  const ModelBundle& bundle() const;

  bool predicts_singletons() const;
  bool predicts_zero_anaphora() const;
  // Resolves a document given as its words, the sentence of every word (each id below the
  // number of words) and the speakers (one per word, or none: "_" for everyone). Throws
  // std::invalid_argument for lists of different lengths or an id out of range, and
  // CorefModelError or TransformerError when the model fails.
  CorefPrediction resolve(const std::vector<std::string>& words,
                          const std::vector<std::uint64_t>& sentence_ids,
                          std::vector<std::string> speakers) const;
  // Sets the document's coreference chains, adding zero mentions as empty words in place of
  // those of an earlier run. A run that fails leaves the document as it was.
  Document process(Document document) const;
  // Each document in turn.
  std::vector<Document> process_many(std::vector<Document> documents) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
