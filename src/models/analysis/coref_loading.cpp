// Loading a "coref" bundle: seven required sizes and three flags, every tensor viewed in place,
// the transformer with its special ids and the word-to-subword table, and the checks that make
// every later read of a tensor or a subword id safe.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <ATen/ops/cat.h>
#include <ATen/ops/linear.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"
#include "core/json.h"
#include "models/analysis/coref_model.h"
#include "models/shared/encoder_assets.h"
#include "models/shared/model_assets.h"

namespace corvane {
namespace {

// Distance buckets of the pair features, and the relative positions the span predictor embeds.
constexpr std::int64_t kDistanceBuckets = 9;
constexpr std::int64_t kSpanPositions = 128;
// The span predictor's convolutions keep the sentence length: kernel 3 with padding 1.
constexpr std::int64_t kSpanKernel = 3;

constexpr std::array<std::string_view, 5> kViewableDtypes = {"float32", "float64", "float16",
                                                             "bfloat16", "int64"};

// The 22 tensors every bundle holds, in the order they are looked up.
constexpr std::string_view kRequiredTensors[] = {
    "we.attn.weight",        "we.attn.bias",
    "rough_scorer.bilinear.weight", "rough_scorer.bilinear.bias",
    "pw.distance_emb.weight",
    "a_scorer.out.weight",   "a_scorer.out.bias",
    "sp.ffnn.0.weight",      "sp.ffnn.0.bias",
    "sp.ffnn.3.weight",      "sp.ffnn.3.bias",
    "sp.ffnn.6.weight",      "sp.ffnn.6.bias",
    "sp.conv.0.weight",      "sp.conv.0.bias",
    "sp.conv.1.weight",      "sp.conv.1.bias",
    "sp.emb.weight",
    "zeros_predictor.0.weight", "zeros_predictor.0.bias",
    "zeros_predictor.2.weight", "zeros_predictor.2.bias"};

std::string hidden_layer_name(std::int64_t layer, std::string_view part) {
  return "a_scorer.hidden." + std::to_string(3 * layer) + "." + std::string(part);
}

NameMap<std::vector<std::int64_t>> read_tokenizer_map_ids(const JsonCursor& assets) {
  const JsonCursor words = assets.member("runtime_contract").member("tokenizer_map_ids");
  NameMap<std::vector<std::int64_t>> table;
  table.reserve(words.as_object().size());
  words.for_each_member([&](const std::string& word, const JsonCursor& ids) {
    std::vector<std::int64_t> values;
    values.reserve(ids.as_array().size());
    // An id that is no integer names no place (its path goes into the note).
    ids.for_each_element([&](const JsonCursor& id) { values.push_back(id.as_integer()); },
                         ContextStep::none);
    table.emplace(word, std::move(values));
  });
  return table;
}

std::size_t tokenizer_vocabulary_size(const TransformerAsset& transformer) {
  return std::visit([](const auto& tokenizer) { return tokenizer->vocabulary_size(); },
                    transformer.encoder().tokenizer());
}

}  // namespace

CorefPlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<CorefModelError>(path, verify_checksums, "coref", "a coref")) {
  const json::JsonValue parsed = bundle->parse_assets();
  const JsonCursor assets = assets_root(*bundle, parsed);
  const JsonCursor config = assets.member("config");
  const auto required = [&](std::string_view key) { return config.member(key).as_integer(); };
  hidden_size = required("hidden_size");
  embedding_size = required("embedding_size");
  sp_embedding_size = required("sp_embedding_size");
  a_scoring_batch_size = required("a_scoring_batch_size");
  n_hidden_layers = required("n_hidden_layers");
  rough_k = required("rough_k");
  bert_window_size = required("bert_window_size");
  singletons = read_config_bool(config, "singletons", false);
  full_pairwise = read_config_bool(config, "full_pairwise", false);
  use_zeros = read_config_bool(config, "use_zeros", false);
  if (hidden_size < 1 || embedding_size < 1 || sp_embedding_size < 1 ||
      a_scoring_batch_size < 1 || rough_k < 1 || bert_window_size < 5 || n_hidden_layers < 0)
    throw CorefModelError("coref config dimensions are invalid");

  tensors = view_bundle_tensors<CorefModelError>(*bundle, [](const TensorDescriptor& d) {
    for (std::string_view accepted : kViewableDtypes)
      if (d.dtype == accepted) return;
    throw CorefModelError("ATen view does not support coref bundle dtype: " + d.dtype);
  });

  transformer = load_transformer(bundle, assets);
  if (transformer->hidden_size() != hidden_size)
    throw CorefModelError("coref transformer hidden size disagrees with config");

  const JsonCursor tokenizer = assets.member("transformer").member("tokenizer");
  const auto special_id = [&](std::string_view key) { return tokenizer.member(key).as_integer(); };
  cls_id = special_id("cls_id");
  sep_id = special_id("sep_id");
  pad_id = special_id("pad_id");
  eos_id = special_id("eos_id");
  tokenizer_map_ids = read_tokenizer_map_ids(assets);

  validate_tensors();
  check_subword_ids();
  derive_tensors();
}

const at::Tensor& CorefPlan::Impl::tensor(std::string_view name) const {
  return find_tensor<CorefModelError>(tensors, name, "missing coref tensor: '");
}

void CorefPlan::Impl::validate_tensors() {
  const std::vector<std::string> used = required_tensors();
  check_shapes();
  // The transformer yields float32 rows and libtorch does not mix element types, so a model
  // with weights of another type could only fail on every document.
  for (const std::string& name : used)
    if (tensor(name).scalar_type() != at::kFloat)
      throw CorefModelError("coref tensor must be float32: '" + name + "'");
}

std::vector<std::string> CorefPlan::Impl::required_tensors() const {
  // In a fixed order; each is looked up as it is named.
  std::vector<std::string> used;
  auto require = [&](std::string name) {
    tensor(name);
    used.push_back(std::move(name));
  };
  for (std::string_view name : kRequiredTensors) require(std::string(name));
  // A layer needs two tensors of its own, so a huge layer count fails at the first missing
  // name after no more steps than the bundle has tensors.
  for (std::int64_t layer = 0; layer < n_hidden_layers; ++layer) {
    require(hidden_layer_name(layer, "weight"));
    require(hidden_layer_name(layer, "bias"));
  }
  if (singletons) require("a_scorer.start_map.weight");
  if (full_pairwise) require("pw.speaker_emb.weight");
  return used;
}

void CorefPlan::Impl::check_shapes() const {
  // The three sizes that tie the scorers to the configuration. Each rank is checked before a
  // size is read.
  const std::int64_t h = hidden_size;
  if (!has_shape(tensor("we.attn.weight"), {1, h}) ||
      !has_shape(tensor("rough_scorer.bilinear.weight"), {h, h}) ||
      !has_shape(tensor("pw.distance_emb.weight"), {kDistanceBuckets, any_size}))
    throw CorefModelError("coref tensor dimensions disagree");

  // Every other tensor the scorers read, against the sizes it follows from: a tensor whose
  // shape the operations would not refuse (a wider kernel, a second output column) would have
  // its scores read at the wrong places.
  const TensorShapes shapes =
      plan_shapes<CorefModelError>(*this, "coref tensor has an unexpected shape: '");
  // A layer over `inputs` values (a linear one, or a convolution of kernel `kernel`) with at
  // least one output and a bias per output: its output count.
  const auto layer = [&](const std::string& prefix, std::int64_t inputs,
                         std::optional<std::int64_t> kernel = std::nullopt) {
    const std::string weight = prefix + "weight";
    const std::int64_t outputs = shapes.dimension(weight, kernel ? 3 : 2, 0);
    if (outputs < 1) shapes.fail(weight);
    if (kernel)
      shapes.expect(weight, {outputs, inputs, *kernel});
    else
      shapes.expect(weight, {outputs, inputs});
    shapes.expect(prefix + "bias", {outputs});
    return outputs;
  };
  shapes.expect("we.attn.bias", {1});
  shapes.expect("rough_scorer.bilinear.bias", {h});

  std::int64_t pair_width = tensor("pw.distance_emb.weight").size(1);
  if (full_pairwise) {
    shapes.expect("pw.speaker_emb.weight", {2, any_size});
    pair_width += tensor("pw.speaker_emb.weight").size(1);
  }
  std::int64_t width = 3 * h + pair_width;
  for (std::int64_t l = 0; l < n_hidden_layers; ++l)
    width = layer("a_scorer.hidden." + std::to_string(3 * l) + ".", width);
  if (layer("a_scorer.out.", width) != 1) shapes.fail("a_scorer.out.weight");
  if (singletons) {
    if (!has_shape(tensor("a_scorer.start_map.weight"), {1, any_size}) ||
        tensor("a_scorer.start_map.weight").size(1) < rough_k)
      shapes.fail("a_scorer.start_map.weight");
  }

  if (shapes.dimension("sp.emb.weight", 2, 0) < kSpanPositions) shapes.fail("sp.emb.weight");
  std::int64_t span_width = layer("sp.ffnn.0.", 2 * h + tensor("sp.emb.weight").size(1));
  span_width = layer("sp.ffnn.3.", span_width);
  span_width = layer("sp.ffnn.6.", span_width);
  // Two output channels: start scores and end scores.
  if (layer("sp.conv.1.", layer("sp.conv.0.", span_width, kSpanKernel), kSpanKernel) != 2)
    shapes.fail("sp.conv.1.weight");

  if (layer("zeros_predictor.2.", layer("zeros_predictor.0.", h)) != 1)
    shapes.fail("zeros_predictor.2.weight");
}

void CorefPlan::Impl::check_subword_ids() const {
  // A window of bert_window_size ids is one call of the compiled package, which must not see
  // more ids than it was built for, nor an id past its embedding.
  if (static_cast<std::uint64_t>(bert_window_size) > transformer->encoder().model_max_length())
    throw CorefModelError("coref bert_window_size exceeds the transformer's model_max_length");
  const auto vocabulary = static_cast<std::int64_t>(tokenizer_vocabulary_size(*transformer));
  auto in_vocabulary = [&](std::int64_t id) { return id >= 0 && id < vocabulary; };
  if (!in_vocabulary(cls_id >= 0 ? cls_id : eos_id))
    throw CorefModelError("coref window opening id is outside the tokenizer vocabulary");
  if (!in_vocabulary(sep_id >= 0 ? sep_id : eos_id))
    throw CorefModelError("coref window closing id is outside the tokenizer vocabulary");
  for (const auto& [word, ids] : tokenizer_map_ids)
    for (const std::int64_t id : ids)
      if (!in_vocabulary(id))
        throw CorefModelError("coref tokenizer_map_ids entry is outside the tokenizer vocabulary: '" +
                              word + "'");
}

void CorefPlan::Impl::derive_tensors() {
  c10::InferenceMode guard;
  const std::int64_t h = hidden_size;
  const at::Tensor& first_weight =
      tensor(n_hidden_layers > 0 ? "a_scorer.hidden.0.weight" : "a_scorer.out.weight");
  const at::Tensor& first_bias =
      tensor(n_hidden_layers > 0 ? "a_scorer.hidden.0.bias" : "a_scorer.out.bias");
  pair_first_word = first_weight.narrow(1, 0, h);
  pair_first_candidate = first_weight.narrow(1, h, h);
  pair_first_product = first_weight.narrow(1, 2 * h, h);
  const at::Tensor& distance = tensor("pw.distance_emb.weight");
  at::Tensor features = distance;
  if (full_pairwise) {
    // Row same_speaker * 9 + bucket holds [speaker embedding, distance embedding].
    const at::Tensor& speaker = tensor("pw.speaker_emb.weight");
    features = at::cat({speaker.repeat_interleave(kDistanceBuckets, 0), distance.repeat({2, 1})}, 1);
  }
  pair_feature_rows =
      at::linear(features, first_weight.narrow(1, 3 * h, features.size(1)), first_bias);

  const at::Tensor& span_weight = tensor("sp.ffnn.0.weight");
  const at::Tensor& positions = tensor("sp.emb.weight");
  span_first_head = span_weight.narrow(1, 0, h);
  span_first_word = span_weight.narrow(1, h, h);
  span_position_rows = at::linear(positions.narrow(0, 0, kSpanPositions),
                                  span_weight.narrow(1, 2 * h, positions.size(1)),
                                  tensor("sp.ffnn.0.bias"));
}

}  // namespace corvane
