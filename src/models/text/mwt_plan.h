#pragma once

// The multi-word-token expander of an "mwt" bundle.
// The model itself lives behind a private implementation, so no tensor library header is
// reached from here. A plan is loaded completely by its constructor and only read afterwards;
// it keeps the bundle it was loaded from for its whole life, since its tensors view the
// bundle's mapped memory.

#include <filesystem>
#include <memory>
#include <string>

#include "core/document.h"

namespace corvane {

class ModelBundle;

class MWTPlan {
 public:
  // Opens the bundle directory (verifying its checksums when asked) and loads the model.
  MWTPlan(std::filesystem::path bundle_path, bool verify_checksums);
  ~MWTPlan();
  MWTPlan(const MWTPlan&) = delete;
  MWTPlan& operator=(const MWTPlan&) = delete;

  // The bundle the model was loaded from.
  const ModelBundle& bundle() const;

  // The expansion of one token, words separated by spaces; the token itself when the model
  // offers no expansion.
  std::string expand(const std::string& token) const;
  // Rebuilds the document in place with every token marked "MWT=Yes" expanded into its words.
  Document process(Document document) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
