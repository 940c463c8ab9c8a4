/*
 * Wraps a character language model loaded from a forward or backward charlm bundle behind an
 * interface free of libtorch types. The constructor opens and checks the bundle, then builds the
 * model from the bundle's parsed assets, and the bundle stays shared through bundle_ for as long
 * as the plan lives. Both encode calls run the model under inference mode and copy each resulting
 * tensor into nested float vectors, one row per word.
 */
#include "models/shared/char_lm_plan.h"

#include <cstring>
#include <string>
#include <utility>

#include <ATen/core/Tensor.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/model_bundle.h"
#include "models/shared/char_lm.h"
#include "models/shared/json_cursor.h"
#include "models/shared/model_assets.h"

namespace corvane {

namespace {

// Opens the bundle, verifying checksums when asked, and refuses any processor other than the two
// charlm kinds by throwing CharLMModelError.
std::shared_ptr<const ModelBundle> open_charlm_bundle(std::filesystem::path path, bool verify) {
  auto bundle = std::make_shared<const ModelBundle>(std::move(path), verify);
  const std::string& processor = bundle->processor();
  if (processor != "forward_charlm" && processor != "backward_charlm")
    throw CharLMModelError("expected a forward/backward_charlm bundle, got '" + processor + "'");
  return bundle;
}

// Rows of a [words, hidden] tensor as float lists.
std::vector<std::vector<float>> to_rows(const at::Tensor& encoded) {
  // Converting to float and then making it contiguous gives a row-major buffer, so row r starts at
  // r times stride(0); for a [3, 1024] tensor, row 2 covers floats 2048 through 3071.
  const at::Tensor values = encoded.to(at::kFloat).contiguous();
  const std::int64_t rows = values.size(0);
  const std::int64_t width = values.size(1);
  const std::int64_t stride = values.stride(0);
  const float* data = values.const_data_ptr<float>();
  std::vector<std::vector<float>> result(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r)
    result[static_cast<std::size_t>(r)].assign(data + r * stride, data + r * stride + width);
  return result;
}

}  // namespace

// The direction comes from the assets' is_forward_lm alone, not from the bundle kind.
CharLMPlan::CharLMPlan(std::filesystem::path bundle_path, bool verify_checksums)
    : bundle_(open_charlm_bundle(std::move(bundle_path), verify_checksums)),
      model_(new CharLM(bundle_, "", assets_root(*bundle_, bundle_->parse_assets()))) {}

CharLMPlan::~CharLMPlan() = default;

std::vector<std::vector<float>> CharLMPlan::encode(const std::vector<std::string>& words) const {
  // Inference mode stops autograd from recording the forward pass, so the tensors made here carry
  // no gradient history.
  c10::InferenceMode guard;
  return to_rows(model_->encode(words));
}

std::vector<std::vector<std::vector<float>>> CharLMPlan::encode_batch(
    const std::vector<std::vector<std::string>>& sentences) const {
  c10::InferenceMode guard;
  // The model gives one tensor per sentence, and each is turned into rows in the same order.
  std::vector<at::Tensor> encoded = model_->encode_batch(sentences);
  std::vector<std::vector<std::vector<float>>> result;
  result.reserve(encoded.size());
  for (const at::Tensor& rows : encoded) result.push_back(to_rows(rows));
  return result;
}

std::int64_t CharLMPlan::hidden_size() const { return model_->hidden_size(); }
bool CharLMPlan::is_forward() const { return model_->is_forward(); }
const ModelBundle& CharLMPlan::bundle() const { return *bundle_; }

}  // namespace corvane
