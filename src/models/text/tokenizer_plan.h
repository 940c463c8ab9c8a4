#pragma once

// The tokenizer and sentence splitter of a "tokenize" bundle. It does not annotate the
// document it is given: it builds a new one from its text, in the bundle's language.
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

class TokenizerPlan {
 public:
  // Opens the bundle directory (verifying its checksums when asked) and loads the model.
  TokenizerPlan(std::filesystem::path bundle_path, bool verify_checksums);
  ~TokenizerPlan();
  TokenizerPlan(const TokenizerPlan&) = delete;
  TokenizerPlan& operator=(const TokenizerPlan&) = delete;

  // The bundle the model was loaded from.
  const ModelBundle& bundle() const;

  // One label per character unit of the text's only paragraph (0 inside a token, 1 token end,
  // 2 sentence end, 3 multi-word-token end, 4 multi-word-token and sentence end).
  std::vector<int> predict_labels(const std::string& text) const;
  // A new document built from the text of `document`, which is left unchanged.
  Document process(const Document& document) const;
  // One new document per input document, in order, predicted in shared batches.
  std::vector<Document> process_many(const std::vector<Document>& documents) const;

  // The loaded model, defined for the tokenizer's own sources, tests and benchmarks in
  // models/text/tokenizer_model.h.
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
