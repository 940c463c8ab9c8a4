#pragma once

// The constituency parser of a "constituency" bundle.
// The model itself lives behind a private implementation, so no tensor library header is
// reached from here. A plan is loaded completely by its constructor and only read afterwards;
// it keeps the bundle it was loaded from for its whole life, since its tensors view the
// bundle's mapped memory.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/constituency_tree.h"
#include "core/document.h"

namespace corvane {

class ModelBundle;

class ConstituencyPlan {
 public:
  // Opens the bundle directory (verifying its checksums when asked) and loads the model.
  ConstituencyPlan(std::filesystem::path bundle_path, bool verify_checksums);
  ~ConstituencyPlan();
  ConstituencyPlan(const ConstituencyPlan&) = delete;
  ConstituencyPlan& operator=(const ConstituencyPlan&) = delete;

  // The bundle the model was loaded from.
  const ModelBundle& bundle() const;

  // True when the model's tags are XPOS, false when UPOS.
  bool uses_xpos() const;
  ConstituencyTree parse(const std::vector<std::string>& words,
                         const std::vector<std::string>& tags) const;
  // One tree per sentence, in input order.
  std::vector<ConstituencyTree> parse_many(const std::vector<std::vector<std::string>>& sentences,
                                           const std::vector<std::vector<std::string>>& tags) const;
  // Sets the tree of every sentence, or of none: any failure leaves every tree of the document
  // as it was, that of a sentence in which no word has the tag the model reads included
  // ("constituency requires XPOS on every word", or its UPOS form).
  Document process(Document document) const;
  // The sentences of all the documents are parsed together, in shared batches; the trees are
  // then written document by document, in order. A failure leaves the documents before the
  // failing one with their trees, and that one and the ones after it as they were.
  std::vector<Document> process_many(std::vector<Document> documents) const;

  // The loaded model, defined for the parser's own sources in
  // models/analysis/constituency_model.h.
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
