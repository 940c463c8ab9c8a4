// Loading an "mwt" bundle: the configuration and dictionary always; the classifier's tensors or
// the sequence-to-sequence model as the configuration asks.
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"
#include "models/text/mwt_model.h"

namespace corvane {
namespace {

using detail::JsonValue;

// Bounds on the sizes that set tensor sizes, far above any trained expander's, so that a hostile
// configuration fails with a clear error instead of an overflow.
constexpr std::int64_t kMaxHiddenDim = 1 << 16;
constexpr std::int64_t kMaxLayers = 1 << 8;

void check_shape(const at::Tensor& tensor, std::string_view name,
                 std::initializer_list<std::int64_t> expected) {
  if (tensor.sizes() != at::IntArrayRef(expected))
    throw MWTModelError("MWT tensor has an unexpected shape: '" + std::string(name) + "'");
}

}  // namespace

MWTPlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<MWTModelError>(path, verify_checksums, "mwt", "an MWT")) {
  const JsonValue assets = detail::parse_json(bundle->assets());
  const JsonValue& config = detail::member(&assets, "config", "assets");

  // Required values; type errors carry no location.
  auto required = [&](std::string_view key) -> const JsonValue* {
    return &detail::member(&config, key, "assets.config");
  };
  dict_only = detail::as_bool(required("dict_only"), "");
  ensemble_dict = detail::as_bool(required("ensemble_dict"), "");
  if (const JsonValue* value = detail::find_member(&config, "force_exact_pieces");
      value != nullptr && !value->is_null())
    force_exact_pieces = detail::as_bool(value, "");
  vocab_size = detail::as_integer(required("vocab_size"), "");
  hidden_dim = detail::as_integer(required("hidden_dim"), "");
  num_layers = detail::as_integer(required("num_layers"), "");

  const JsonValue& dictionary = detail::member(&assets, "expansion_dict", "assets");
  for (const auto& [token, expansion] :
       detail::as_object(&dictionary, "assets.expansion_dict")) {
    // The reader keeps a string's bytes as they are, and an expansion becomes words of documents.
    const std::string& words = detail::as_string(&expansion, "assets.expansion_dict");
    if (!is_valid_utf8(words))
      throw MWTModelError("invalid UTF-8 in an expansion at assets.expansion_dict");
    expansions.emplace(token, words);
  }

  const JsonValue& vocab = detail::member(&assets, "vocab", "assets");
  const JsonValue& units = detail::member(&vocab, "_unit2id", "assets.vocab");
  for (const auto& [unit, id] : detail::as_object(&units, "assets.vocab._unit2id"))
    unit2id.emplace(unit, detail::as_integer(&id, "assets.vocab._unit2id"));

  if (dict_only) return;
  if (!force_exact_pieces) {
    seq2seq = std::make_unique<const Seq2SeqModel>(path, verify_checksums);
    return;
  }

  tensors = view_bundle_tensors<MWTModelError>(*bundle, [](const TensorDescriptor& d) {
    if (d.dtype != "float32" && d.dtype != "int64")
      throw MWTModelError("MWT tensor dtype is unsupported: " + d.dtype);
  });
  // Required names first, in order (the parameter list is gathered once the layer count is
  // known to be sane).
  embedding = tensor("embedding.weight");
  for (std::int64_t k = 0; k < num_layers; ++k)
    for (const char* suffix : {"", "_reverse"})
      for (const char* kind : {"weight_ih_l", "weight_hh_l", "bias_ih_l", "bias_hh_l"})
        tensor("encoder." + std::string(kind) + std::to_string(k) + suffix);
  hidden_weight = tensor("output_layer.0.weight");
  hidden_bias = tensor("output_layer.0.bias");
  split_weight = tensor("output_layer.2.weight");
  split_bias = tensor("output_layer.2.bias");

  // The classifier's operations read their tensors without checking them against each other,
  // so every size they rely on is checked here, and the computation runs in float32.
  if (hidden_dim < 2 || hidden_dim > kMaxHiddenDim)
    throw MWTModelError("MWT configuration value is out of range: hidden_dim");
  if (num_layers < 1 || num_layers > kMaxLayers)
    throw MWTModelError("MWT configuration value is out of range: num_layers");
  encoder_params = lstm_weights();
  for (const at::Tensor& used : encoder_params)
    if (used.scalar_type() != at::kFloat)
      throw MWTModelError("MWT classifier tensors must be float32");
  for (const at::Tensor* used :
       {&embedding, &hidden_weight, &hidden_bias, &split_weight, &split_bias})
    if (used->scalar_type() != at::kFloat)
      throw MWTModelError("MWT classifier tensors must be float32");

  // The start and end ids index the embedding whatever the token.
  if (embedding.dim() != 2 || embedding.size(0) <= kEnd || embedding.size(1) < 1)
    throw MWTModelError("MWT tensor has an unexpected shape: 'embedding.weight'");
  const std::int64_t half = hidden_dim / 2;
  encoder = std::make_unique<const LstmStack>(
      encoder_params,
      LstmShape{.input_size = embedding.size(1), .hidden_size = half, .layers = num_layers,
                .directions = 2},
      reject_with<MWTModelError>("MWT encoder tensors do not match assets.config"));
  if (hidden_weight.dim() != 2 || hidden_weight.size(0) < 1)
    throw MWTModelError("MWT tensor has an unexpected shape: 'output_layer.0.weight'");
  const std::int64_t head = hidden_weight.size(0);
  check_shape(hidden_weight, "output_layer.0.weight", {head, 2 * half});
  check_shape(hidden_bias, "output_layer.0.bias", {head});
  check_shape(split_weight, "output_layer.2.weight", {2, head});
  check_shape(split_bias, "output_layer.2.bias", {2});

}

const at::Tensor& MWTPlan::Impl::tensor(std::string_view name) const {
  return find_tensor<MWTModelError>(tensors, name, "missing MWT tensor: '");
}

std::vector<at::Tensor> MWTPlan::Impl::lstm_weights() const {
  return lstm_parameters([this](const std::string& name) { return tensor(name); }, "encoder.",
                         num_layers);
}

}  // namespace corvane
