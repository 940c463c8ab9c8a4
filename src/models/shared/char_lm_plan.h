#pragma once

// The standalone character language model that Python constructs from a "forward_charlm" or
// "backward_charlm" bundle. No libtorch type appears here.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "models/shared/char_lm_handle.h"

namespace corvane {

class ModelBundle;

class CharLMPlan {
 public:
  // Opens the bundle (verifying its checksums when asked) and loads the model. Throws
  // ModelBundleError, CharLMModelError, or JsonError for malformed assets.
  CharLMPlan(std::filesystem::path bundle_path, bool verify_checksums);
  ~CharLMPlan();
  CharLMPlan(const CharLMPlan&) = delete;
  CharLMPlan& operator=(const CharLMPlan&) = delete;

  // One row of hidden_size() floats per word.
  std::vector<std::vector<float>> encode(const std::vector<std::string>& words) const;

  // One encode result per sentence, in input order, computed in padded batches.
  std::vector<std::vector<std::vector<float>>> encode_batch(
      const std::vector<std::vector<std::string>>& sentences) const;

  std::int64_t hidden_size() const;
  bool is_forward() const;
  const ModelBundle& bundle() const;

 private:
  std::shared_ptr<const ModelBundle> bundle_;
  CharLMPtr model_;
};

}  // namespace corvane
