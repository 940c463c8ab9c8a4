#pragma once

// The lemmatizer of a "lemma" bundle: a dictionary keyed by part-of-speech tag and word, and
// the character sequence-to-sequence model that the bundle also carries unless it lemmatizes
// from its dictionary alone. The model lives behind a private implementation, so no tensor
// library header is reached from here. A plan is loaded completely by its constructor and
// only read afterwards.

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
  // Opens the bundle directory (verifying its checksums when asked) and loads the dictionary
  // and the model. Throws LemmaModelError (also for malformed assets), ModelBundleError for a
  // bundle that cannot be opened, and Seq2SeqModelError for a model that cannot be loaded.
  LemmaPlan(std::filesystem::path bundle_path, bool verify_checksums);
  ~LemmaPlan();
  LemmaPlan(const LemmaPlan&) = delete;
  LemmaPlan& operator=(const LemmaPlan&) = delete;

  // The bundle the plan was loaded from.
  const ModelBundle& bundle() const;

  // True when the model takes a part-of-speech tag with every word (its processor then
  // requires the tagger to run first); read from the configuration, also for a bundle that
  // has only a dictionary.
  bool uses_pos() const;
  // The lemma of one word; a word without a tag is looked up and predicted with the tag "_".
  std::string lemmatize(const std::string& word, const std::optional<std::string>& pos) const;
  // Sets the lemma of every regular word from its text and UPOS, with one prediction batch
  // over the document's words: a failure stores nothing.
  Document process(Document document) const;
  // The same for a list, with one prediction batch over all its words: a failure stores
  // nothing.
  std::vector<Document> process_many(std::vector<Document> documents) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
