// Loading an "mwt" bundle: the configuration and dictionary always; the classifier's tensors or
// the sequence-to-sequence model as the configuration asks.
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "models/shared/model_assets.h"
#include "models/text/mwt_model.h"

namespace corvane {
namespace {

// Bounds on the sizes that set tensor sizes, far above any trained expander's, so that a hostile
// configuration fails with a clear error instead of an overflow.
constexpr std::int64_t kMaxHiddenDim = 1 << 16;
constexpr std::int64_t kMaxLayers = 1 << 8;

}  // namespace

MWTPlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<MWTModelError>(path, verify_checksums, "mwt", "an MWT")) {
  const json::JsonValue parsed = bundle->parse_assets();
  load_assets(assets_root(*bundle, parsed));

  if (dict_only) return;
  if (!force_exact_pieces) {
    seq2seq = std::make_unique<const Seq2SeqModel>(path, verify_checksums);
    return;
  }
  tensors = view_bundle_tensors<MWTModelError>(*bundle, [](const TensorDescriptor& d) {
    if (d.dtype != "float32" && d.dtype != "int64")
      throw MWTModelError("MWT tensor dtype is unsupported: " + d.dtype);
  });
  load_classifier();
}

void MWTPlan::Impl::load_assets(const JsonCursor& assets) {
  const JsonCursor config = assets.member("config");
  // A missing value is named at assets.config, one of another type nowhere (the path goes into
  // the error's note).
  const auto required = [&](std::string_view key) { return config.member(key).unlocated(); };
  dict_only = required("dict_only").as_bool();
  ensemble_dict = required("ensemble_dict").as_bool();
  if (const auto value = config.find_not_null("force_exact_pieces"))
    force_exact_pieces = value->unlocated().as_bool();
  vocab_size = required("vocab_size").as_integer();
  hidden_dim = required("hidden_dim").as_integer();
  num_layers = required("num_layers").as_integer();

  // The values of the dictionary and of the vocabulary are named by their map's path.
  const JsonCursor dictionary = assets.member("expansion_dict");
  dictionary.for_each_member(
      [&](const std::string& token, const JsonCursor& words) {
        expansions.emplace(token, read_utf8_string<MWTModelError>(words, "an expansion"));
      },
      ContextStep::parent);
  unit2id = read_unit2id(assets.member("vocab"), ContextStep::parent);
}

void MWTPlan::Impl::load_classifier() {
  // Required names first, in order, before any size is compared.
  embedding = tensor("embedding.weight");
  lstm_weights();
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

  const TensorShapes shapes =
      plan_shapes<MWTModelError>(*this, "MWT tensor has an unexpected shape: '");
  // The start and end ids index the embedding whatever the token.
  if (shapes.dimension("embedding.weight", 2, 0) <= kEnd || embedding.size(1) < 1)
    shapes.fail("embedding.weight");
  const std::int64_t half = hidden_dim / 2;
  encoder = std::make_unique<const LstmStack>(
      encoder_params,
      LstmShape{.input_size = embedding.size(1), .hidden_size = half, .layers = num_layers,
                .directions = 2},
      reject_with<MWTModelError>("MWT encoder tensors do not match assets.config"));
  const std::int64_t head = shapes.dimension("output_layer.0.weight", 2, 0);
  if (head < 1) shapes.fail("output_layer.0.weight");
  shapes.expect("output_layer.0.weight", {head, 2 * half});
  shapes.expect("output_layer.0.bias", {head});
  shapes.expect("output_layer.2.weight", {2, head});
  shapes.expect("output_layer.2.bias", {2});
}

const at::Tensor& MWTPlan::Impl::tensor(std::string_view name) const {
  return find_tensor<MWTModelError>(tensors, name, "missing MWT tensor: '");
}

std::vector<at::Tensor> MWTPlan::Impl::lstm_weights() const {
  return lstm_parameters([this](const std::string& name) { return tensor(name); }, "encoder.",
                         num_layers);
}

}  // namespace corvane
