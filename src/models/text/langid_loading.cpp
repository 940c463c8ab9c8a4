// Loading a "langid" bundle: configuration, the character and tag tables, every tensor viewed
// in place, and the sizes of every tensor the network reads.
#include <string>
#include <string_view>

#include <ATen/ops/zeros.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"
#include "models/shared/checked_size.h"
#include "models/text/langid_model.h"

namespace corvane {
namespace {

using detail::JsonValue;

// The element types a language identifier's tensors may have. The network computes in 32-bit
// floats: the others are converted once at load, as a training framework copies a checkpoint
// into its float32 parameters.
constexpr std::string_view kAcceptedDtypes[] = {"float32", "float64", "float16", "bfloat16",
                                                "int64"};

// value * factor, or -1 (a size no tensor has) when the product overflows.
std::int64_t scaled(std::int64_t value, std::int64_t factor) {
  return checked_mul(value, factor).value_or(-1);
}

at::Tensor as_float(const at::Tensor& view) {
  // A float32 view is returned as it is (no copy); other types get a converted copy, so the
  // mapped memory is never written.
  return view.to(at::kFloat);
}

}  // namespace

LangIDPlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<LangIDModelError>(path, verify_checksums, "langid", "a langid")) {
  const JsonValue assets = load_plan<LangIDModelError>([&] {
    return detail::parse_json(bundle->assets());
  });
  const JsonValue& config = detail::member(&assets, "config", "assets");
  num_layers = positive_config_int(config, "num_layers");
  embedding_dim = positive_config_int(config, "embedding_dim");
  hidden_dim = positive_config_int(config, "hidden_dim");

  const JsonValue& characters = detail::member(&assets, "char_to_idx", "assets");
  for (const auto& [character, id] : detail::as_object(&characters, "assets.char_to_idx"))
    char_to_idx.emplace(character, detail::as_integer(&id, "assets.char_to_idx"));
  const auto unk = char_to_idx.find(std::string_view("UNK"));
  const auto pad = char_to_idx.find(std::string_view("<PAD>"));
  if (unk == char_to_idx.end() || pad == char_to_idx.end())
    throw LangIDModelError("LangID vocabulary lacks UNK or <PAD>");
  unk_id = unk->second;
  pad_id = pad->second;

  const detail::JsonObject& tag_table =
      detail::as_object(&detail::member(&assets, "tag_to_idx", "assets"), "assets.tag_to_idx");
  const auto tag_count = static_cast<std::int64_t>(tag_table.size());
  tags.assign(tag_table.size(), std::string());
  std::vector<bool> seen(tag_table.size(), false);
  for (const auto& [code, value] : tag_table) {
    const std::int64_t id = detail::as_integer(&value, "assets.tag_to_idx");
    if (id < 0 || id >= tag_count || seen[static_cast<std::size_t>(id)])
      throw LangIDModelError("LangID tag ids must be contiguous and unique");
    // Codes are returned to callers and stored in documents, which hold UTF-8; the reader keeps
    // a key's bytes as they are.
    if (!is_valid_utf8(code)) throw LangIDModelError("invalid UTF-8 in a language code at assets.tag_to_idx");
    seen[static_cast<std::size_t>(id)] = true;
    tags[static_cast<std::size_t>(id)] = code;
  }

  tensors = view_bundle_tensors<LangIDModelError>(*bundle, [](const TensorDescriptor& d) {
    for (std::string_view accepted : kAcceptedDtypes)
      if (d.dtype == accepted) return;
    throw LangIDModelError("ATen view does not support LangID bundle dtype: " + d.dtype);
  });

  const std::int64_t width = scaled(hidden_dim, 2);
  const std::int64_t gates = scaled(hidden_dim, 4);
  check_shape("char_embeds.weight", {static_cast<std::int64_t>(char_to_idx.size()), embedding_dim});
  check_shape("hidden_to_tag.weight", {tag_count, width});
  check_shape("hidden_to_tag.bias", {tag_count});

  // libtorch's fused LSTM and the recurrence kernels take the parameter sizes on trust and would
  // read past a smaller tensor, that is past its bytes in the mapped file: every LSTM tensor is
  // checked against the configuration as it is looked up.
  auto expected_lstm_shape = [&](std::string_view name) -> std::vector<std::int64_t> {
    if (name.starts_with("lstm.bias")) return {gates};
    if (name.starts_with("lstm.weight_hh")) return {gates, hidden_dim};
    const bool first_layer = name == "lstm.weight_ih_l0" || name == "lstm.weight_ih_l0_reverse";
    return {gates, first_layer ? embedding_dim : width};
  };
  lstm_weights_list = lstm_parameters(
      [&](const std::string& name) {
        check_shape(name, expected_lstm_shape(name));
        return tensor(name);
      },
      "lstm.", num_layers);

  default_mask = at::zeros({tag_count}, at::TensorOptions().dtype(at::kFloat));

  embedding = as_float(tensor("char_embeds.weight"));
  tag_weight = as_float(tensor("hidden_to_tag.weight"));
  tag_bias = as_float(tensor("hidden_to_tag.bias"));
  for (std::int64_t layer = 0; layer < num_layers; ++layer) {
    for (std::int64_t direction = 0; direction < 2; ++direction) {
      // Weights of any accepted element type, integers included, compute in float32.
      std::vector<at::Tensor> weights;
      for (std::size_t k = 0; k < 4; ++k)
        weights.push_back(as_float(lstm_weights_list[static_cast<std::size_t>(8 * layer + 4 * direction) + k]));
      direction_lstms.push_back(std::make_unique<const LstmStack>(
          weights,
          LstmShape{layer == 0 ? embedding_dim : 2 * hidden_dim, hidden_dim, 1, 1},
          reject_with<LangIDModelError>("LangID tensor has an unexpected shape: 'lstm.'")));
    }
  }
}

std::int64_t LangIDPlan::Impl::positive_config_int(const JsonValue& config,
                                                   std::string_view key) {
  const std::int64_t value =
      detail::as_integer(&detail::member(&config, key, "assets.config"), "assets.config");
  if (value <= 0)
    throw LangIDModelError("LangID config value must be positive: " + std::string(key));
  return value;
}

const at::Tensor& LangIDPlan::Impl::tensor(std::string_view name) const {
  return find_tensor<LangIDModelError>(tensors, name, "missing LangID weight: '");
}

void LangIDPlan::Impl::check_shape(std::string_view name,
                                   std::vector<std::int64_t> expected) const {
  if (tensor(name).sizes() != c10::IntArrayRef(expected))
    throw LangIDModelError("LangID tensor has an unexpected shape: '" + std::string(name) + "'");
}

}  // namespace corvane
