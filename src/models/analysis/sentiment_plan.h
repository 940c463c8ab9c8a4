#pragma once

// The sentence sentiment classifier of a "sentiment" bundle.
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

namespace corvane {

class ModelBundle;

class SentimentPlan {
 public:
  // Opens the bundle directory (verifying its checksums when asked) and loads the model.
  SentimentPlan(std::filesystem::path bundle_path, bool verify_checksums);
  ~SentimentPlan();
  SentimentPlan(const SentimentPlan&) = delete;
  SentimentPlan& operator=(const SentimentPlan&) = delete;

  // The bundle the model was loaded from.
  const ModelBundle& bundle() const;

  // The class index of one sentence given as its token texts.
  int classify(const std::vector<std::string>& tokens) const;
  // One class index per sentence, in input order; `batch_size` is a token budget per batch and
  // must be positive.
  std::vector<int> classify_many(const std::vector<std::vector<std::string>>& sentences,
                                 std::uint64_t batch_size) const;
  // Sets the sentiment of every sentence.
  Document process(Document document) const;
  std::vector<Document> process_many(std::vector<Document> documents) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
