#pragma once

// The morphological segmenter of a "morphseg" bundle.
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

class MorphSegPlan {
 public:
  // Opens the bundle directory (verifying its checksums when asked) and loads the model.
  MorphSegPlan(std::filesystem::path bundle_path, bool verify_checksums);
  ~MorphSegPlan();
  MorphSegPlan(const MorphSegPlan&) = delete;
  MorphSegPlan& operator=(const MorphSegPlan&) = delete;

  // The bundle the model was loaded from.
  const ModelBundle& bundle() const;

  std::vector<std::string> segment(const std::string& word) const;
  // One morpheme list per word, in input order.
  std::vector<std::vector<std::string>> segment_many(const std::vector<std::string>& words) const;
  // Sets the morphemes of every regular word.
  Document process(Document document) const;
  std::vector<Document> process_many(std::vector<Document> documents) const;

  // The loaded model, defined for the segmenter's own sources in models/text/morphseg_model.h.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
