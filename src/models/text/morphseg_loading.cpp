// Loading a "morphseg" bundle: one accepted profile (a two-layer character BiLSTM with argmax
// decoding and no auxiliary features, float32 weights), two vocabularies, and every tensor the
// network reads checked against the configuration before anything can read it.
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/json.h"
#include "models/shared/checked_size.h"
#include "models/text/morphseg_model.h"

namespace corvane {
namespace {

using detail::JsonValue;

// The array at `path`, every element a string.
std::vector<std::string> read_string_array(const JsonValue& node, const std::string& path) {
  const detail::JsonArray& array = detail::as_array(&node, path);
  std::vector<std::string> strings;
  strings.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i)
    strings.push_back(detail::as_string(&array[i], path + "[" + std::to_string(i) + "]"));
  return strings;
}

bool begins_with_pad_and_unk(const std::vector<std::string>& vocabulary) {
  return vocabulary.size() >= 2 && vocabulary[0] == "<PAD>" && vocabulary[1] == "<UNK>";
}

// a * b, or -1 when it overflows: no tensor has a negative size, so an expected shape holding
// -1 can only fail its check.
std::int64_t product_or_impossible(std::int64_t a, std::int64_t b) {
  return checked_mul(a, b).value_or(-1);
}

}  // namespace

MorphSegPlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<MorphSegModelError>(path, verify_checksums, "morphseg",
                                                  "a morphseg")) {
  const JsonValue assets = detail::parse_json(bundle->assets());
  const JsonValue& config = detail::member(&assets, "config", "assets");

  std::int64_t tau = 0;
  for (auto [key, value] : {std::pair{"embedding_size", &embedding_size},
                            std::pair{"hidden_size", &hidden_size},
                            std::pair{"num_layers", &num_layers},
                            std::pair{"batch_size", &batch_size}, std::pair{"tau", &tau}}) {
    *value = detail::as_integer(&detail::member(&config, key, "assets.config"), "assets.config");
    if (*value < 1)
      throw MorphSegModelError(std::string("MorphSeg config value must be positive: ") + key);
  }
  const bool use_crf = detail::as_bool(&detail::member(&config, "use_crf", "assets.config"),
                                       "assets.config.use_crf");
  const bool use_features =
      detail::as_bool(&detail::member(&config, "use_features", "assets.config"),
                      "assets.config.use_features");
  if (num_layers != 2 || tau != 1 || use_crf || use_features)
    throw MorphSegModelError(
        "unsupported MorphSeg architecture; the native profile requires a two-layer BiLSTM, "
        "tau=1, argmax decoding, and no auxiliary features");

  source_vocabulary = read_string_array(detail::member(&assets, "source_vocabulary", "assets"),
                                        "assets.source_vocabulary");
  target_vocabulary = read_string_array(detail::member(&assets, "target_vocabulary", "assets"),
                                        "assets.target_vocabulary");
  if (!begins_with_pad_and_unk(source_vocabulary) || !begins_with_pad_and_unk(target_vocabulary))
    throw MorphSegModelError("MorphSeg vocabularies must begin with <PAD>, <UNK>");
  source_index.reserve(source_vocabulary.size());
  for (std::size_t id = 0; id < source_vocabulary.size(); ++id) {
    if (!source_index.emplace(source_vocabulary[id], static_cast<std::int64_t>(id)).second)
      throw MorphSegModelError("MorphSeg source vocabulary contains duplicates");
  }

  tensors = view_bundle_tensors<MorphSegModelError>(*bundle, [](const TensorDescriptor& d) {
    if (d.dtype != "float32")
      throw MorphSegModelError("MorphSeg tensors must use float32: '" + d.name + "'");
  });
  check_tensors();
  lstm_params = lstm_weights();
  // The shapes were checked above, so the stack's own check cannot fail.
  encoder = std::make_unique<const LstmStack>(
      lstm_params,
      LstmShape{.input_size = embedding_size, .hidden_size = hidden_size, .layers = num_layers,
                .directions = 2},
      reject_with<MorphSegModelError>("MorphSeg LSTM parameters do not fit the configuration"));
}

const at::Tensor& MorphSegPlan::Impl::tensor(std::string_view name) const {
  return find_tensor<MorphSegModelError>(tensors, name, "missing MorphSeg tensor: '");
}

void MorphSegPlan::Impl::check_shape(std::string_view name,
                                     const std::vector<std::int64_t>& expected) const {
  if (tensor(name).sizes() != at::IntArrayRef(expected))
    throw MorphSegModelError("MorphSeg tensor has an unexpected shape: '" + std::string(name) +
                             "'");
}

void MorphSegPlan::Impl::check_tensors() const {
  const auto sources = static_cast<std::int64_t>(source_vocabulary.size());
  const auto targets = static_cast<std::int64_t>(target_vocabulary.size());
  const std::int64_t H = hidden_size;
  const std::int64_t gates = product_or_impossible(4, H);
  const std::int64_t both = product_or_impossible(2, H);
  const std::int64_t states = 2 * num_layers;  // num_layers is 2 by now
  check_shape("embedding.weight", {sources, embedding_size});
  check_shape("encoder.h_0", {states, 1, H});
  check_shape("encoder.c_0", {states, 1, H});
  for (std::int64_t k = 0; k < num_layers; ++k) {
    const std::int64_t input = k == 0 ? embedding_size : both;
    for (const char* suffix : {"", "_reverse"}) {
      const std::string layer = std::to_string(k) + suffix;
      check_shape("encoder.lstm.weight_ih_l" + layer, {gates, input});
      check_shape("encoder.lstm.weight_hh_l" + layer, {gates, H});
      check_shape("encoder.lstm.bias_ih_l" + layer, {gates});
      check_shape("encoder.lstm.bias_hh_l" + layer, {gates});
    }
  }
  check_shape("encoder.reduce_dim.weight", {H, both});
  check_shape("encoder.reduce_dim.bias", {H});
  check_shape("classifier.1.weight", {targets, H});
  check_shape("classifier.1.bias", {targets});
}

std::vector<at::Tensor> MorphSegPlan::Impl::lstm_weights() const {
  return lstm_parameters([this](const std::string& name) { return tensor(name); },
                         "encoder.lstm.", num_layers);
}

}  // namespace corvane
