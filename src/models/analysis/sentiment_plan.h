#pragma once

// The sentence sentiment classifier of a "sentiment" bundle: a convolutional classifier over
// word vectors (pretrained embeddings, optionally extra embeddings, character language models
// and a transformer, optionally a two-layer bidirectional LSTM) that gives every sentence one
// class index, its position in the bundle's label list.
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
  // The token budget of one batch that documents and single sentences are classified with.
  static constexpr std::uint64_t kDefaultBatchSize = 5000;

  // Opens the bundle directory (verifying its checksums when asked) and loads the model.
  SentimentPlan(std::filesystem::path bundle_path, bool verify_checksums);
  ~SentimentPlan();
  SentimentPlan(const SentimentPlan&) = delete;
  SentimentPlan& operator=(const SentimentPlan&) = delete;

  // The bundle the model was loaded from.
  const ModelBundle& bundle() const;

  // The class index of one sentence given as its token texts.
  std::int64_t classify(const std::vector<std::string>& tokens) const;
  // One class index per sentence, in input order. Sentences are classified longest first in
  // batches whose token counts add up to at most `batch_size` (a longer sentence forms a batch
  // of its own); the batch a sentence falls in can change its class, since every sentence of a
  // batch is padded to the batch's longest. std::invalid_argument when `batch_size` is 0.
  std::vector<std::int64_t> classify_many(const std::vector<std::vector<std::string>>& sentences,
                                          std::uint64_t batch_size) const;
  // Sets the sentiment of every sentence; the sentences of all documents share the batches.
  // Nothing is set unless every class is known.
  Document process(Document document) const;
  std::vector<Document> process_many(std::vector<Document> documents) const;

  // The loaded model, defined for the classifier's own sources in
  // models/analysis/sentiment_model.h.
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
