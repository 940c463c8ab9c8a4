#pragma once

// The lemmatizer of a "lemma" bundle.
// The model itself lives behind a private implementation, so no tensor library header is
// reached from here. A plan is loaded completely by its constructor and only read afterwards;
// it keeps the bundle it was loaded from for its whole life, since its tensors view the
// bundle's mapped memory.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/document.h"

namespace corvane {

class ModelBundle;

class LemmaPlan {
 public:
  // Opens the bundle directory (verifying its checksums when asked) and loads the model.
  LemmaPlan(std::filesystem::path bundle_path, bool verify_checksums);
  ~LemmaPlan();
  LemmaPlan(const LemmaPlan&) = delete;
  LemmaPlan& operator=(const LemmaPlan&) = delete;

  // The bundle the model was loaded from.
  const ModelBundle& bundle() const;

  // True when the model takes a part-of-speech tag with every word (its processor then
  // requires the tagger to run first).
  bool uses_pos() const;
  std::string lemmatize(const std::string& word, const std::optional<std::string>& pos) const;
  // Sets the lemma of every regular word.
  Document process(Document document) const;
  // The same for a list, in one batch over all its words.
  std::vector<Document> process_many(std::vector<Document> documents) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
