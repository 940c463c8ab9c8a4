#pragma once

// The language identifier of a "langid" bundle: one language code per text.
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

class LangIDPlan {
 public:
  // Opens the bundle directory (verifying its checksums when asked) and loads the model.
  LangIDPlan(std::filesystem::path bundle_path, bool verify_checksums);
  ~LangIDPlan();
  LangIDPlan(const LangIDPlan&) = delete;
  LangIDPlan& operator=(const LangIDPlan&) = delete;

  // The bundle the model was loaded from.
  const ModelBundle& bundle() const;

  // The language code of `text`; `lang_subset` restricts the answer (empty: every language of
  // the model). The same as identify_many of a list of one.
  std::string identify(const std::string& text, const std::vector<std::string>& lang_subset) const;
  // One language code per text, in input order.
  std::vector<std::string> identify_many(const std::vector<std::string>& texts,
                                         const std::vector<std::string>& lang_subset) const;

  // The loaded model, defined for the language identifier's own sources, tests and benchmarks
  // in models/text/langid_model.h.
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
