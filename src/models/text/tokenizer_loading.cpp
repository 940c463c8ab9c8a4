// Loading a "tokenize" bundle: one accepted profile (a one-layer hierarchical model without a
// character language model or convolutional residual layers, float32 weights).
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "models/text/tokenizer_model.h"

namespace corvane {
namespace {

using detail::JsonValue;

// Bounds on the sizes that set buffer and tensor sizes, far above any trained tokenizer's, so
// that a hostile bundle fails with a clear error instead of an overflow or an allocation
// failure.
constexpr std::int64_t kMaxHiddenDim = 1 << 14;
constexpr std::int64_t kMaxFeatDim = 1 << 12;
constexpr std::int64_t kMaxDictionaryWindow = 1 << 8;
constexpr std::int64_t kMaxBatchSize = 1 << 14;

void check_range(std::int64_t value, std::int64_t low, std::int64_t high, std::string_view key) {
  if (value < low || value > high)
    throw TokenizerModelError("tokenizer configuration value is out of range: " +
                              std::string(key));
}

// The 26 tensors the network needs, in the order they are checked.
constexpr std::string_view kRequiredTensors[] = {
    "embeddings.weight",
    "rnn.weight_ih_l0", "rnn.weight_hh_l0", "rnn.bias_ih_l0", "rnn.bias_hh_l0",
    "rnn.weight_ih_l0_reverse", "rnn.weight_hh_l0_reverse", "rnn.bias_ih_l0_reverse",
    "rnn.bias_hh_l0_reverse",
    "tok_clf.weight", "tok_clf.bias", "sent_clf.weight", "sent_clf.bias",
    "mwt_clf.weight", "mwt_clf.bias",
    "rnn2.weight_ih_l0", "rnn2.weight_hh_l0", "rnn2.bias_ih_l0", "rnn2.bias_hh_l0",
    "rnn2.weight_ih_l0_reverse", "rnn2.weight_hh_l0_reverse", "rnn2.bias_ih_l0_reverse",
    "rnn2.bias_hh_l0_reverse",
    "tok_clf2.weight", "sent_clf2.weight", "mwt_clf2.weight"};

}  // namespace

TokenizerPlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<TokenizerModelError>(path, verify_checksums, "tokenize",
                                                   "a tokenize")) {
  const JsonValue assets = detail::parse_json(bundle->assets());
  const JsonValue& config = detail::member(&assets, "config", "assets");
  const JsonValue& vocab = detail::member(&assets, "vocab", "assets");

  // Required values; type errors carry no location.
  auto required = [&](std::string_view key) -> const JsonValue* {
    return &detail::member(&config, key, "assets.config");
  };
  emb_dim = detail::as_integer(required("emb_dim"), "");
  hidden_dim = detail::as_integer(required("hidden_dim"), "");
  features.feat_dim = detail::as_integer(required("feat_dim"), "");
  rnn_layers = detail::as_integer(required("rnn_layers"), "");
  hierarchical = detail::as_bool(required("hierarchical"), "");
  use_mwt = detail::as_bool(required("use_mwt"), "");
  hier_invtemp = detail::as_number(required("hier_invtemp"), "");
  skip_newline = detail::as_bool(required("skip_newline"), "");
  shorthand = detail::as_string(required("shorthand"), "");
  lang = detail::as_string(required("lang"), "");

  if (const JsonValue* value = detail::find_member(&config, "batch_size")) {
    batch_size = detail::as_integer(value, "assets.config.batch_size");
    if (batch_size < 1) throw TokenizerModelError("tokenizer batch size must be positive");
  }
  if (const JsonValue* value = detail::find_member(&config, "charlm_forward_file");
      value != nullptr && !value->is_null())
    throw TokenizerModelError("character-LM tokenizers are not supported by this profile");
  if (const JsonValue* value = detail::find_member(&config, "conv_res");
      value != nullptr && !value->is_null())
    throw TokenizerModelError("convolutional residual tokenizers are not supported");
  if (rnn_layers != 1 || !hierarchical)
    throw TokenizerModelError("this tokenizer profile requires a one-layer hierarchical model");

  if (const JsonValue* value = detail::find_member(&config, "use_dictionary");
      value != nullptr && detail::as_bool(value, "")) {
    features.use_dictionary = true;
    features.num_dict_feat = detail::as_integer(required("num_dict_feat"), "");
    if (features.num_dict_feat < 1)
      throw TokenizerModelError("dictionary tokenizer feature window must be positive");
    for (const JsonValue& entry :
         detail::as_array(&detail::member(&assets, "lexicon", "assets"), "assets.lexicon"))
      features.add_lexicon_entry(detail::as_string(&entry, "assets.lexicon[]"));
  }
  for (const JsonValue& name :
       detail::as_array(required("feat_funcs"), "assets.config.feat_funcs"))
    features.feat_funcs.push_back(detail::as_string(&name, "assets.config.feat_funcs[]"));
  for (const std::string& name : features.feat_funcs)
    if (!is_tokenizer_feature_name(name))
      throw TokenizerModelError("unsupported tokenizer feature: " + name);

  const JsonValue& unit_table = detail::member(&vocab, "_unit2id", "assets.vocab");
  for (const auto& [unit, id] : detail::as_object(&unit_table, "assets.vocab._unit2id"))
    unit2id.emplace(unit, detail::as_integer(&id, "assets.vocab._unit2id"));
  const auto pad = unit2id.find(std::string_view("<PAD>"));
  const auto unk = unit2id.find(std::string_view("<UNK>"));
  if (pad == unit2id.end() || unk == unit2id.end())
    throw TokenizerModelError("tokenizer vocabulary lacks <PAD> or <UNK>");
  pad_id = pad->second;
  unk_id = unk->second;

  tensors = view_bundle_tensors<TokenizerModelError>(*bundle, [](const TensorDescriptor& d) {
    if (d.dtype != "float32")
      throw TokenizerModelError("the native tokenizer currently requires float32 weights");
  });
  for (std::string_view name : kRequiredTensors) {
    if (!use_mwt && name.starts_with("mwt_")) continue;
    if (!tensors.contains(name))
      throw TokenizerModelError("tokenizer bundle lacks required tensor: '" + std::string(name) +
                                "'");
  }
  // The sizes that set buffer sizes are bounded only now, so that every other fault of a bundle
  // is reported as it would be without these bounds.
  check_range(hidden_dim, 1, kMaxHiddenDim, "hidden_dim");
  check_range(features.feat_dim, 0, kMaxFeatDim, "feat_dim");
  check_range(batch_size, 1, kMaxBatchSize, "batch_size");
  if (features.use_dictionary)
    check_range(features.num_dict_feat, 1, kMaxDictionaryWindow, "num_dict_feat");
  // The network reads its weights as plain arrays, so every shape it relies on is checked here
  // (a mismatch would otherwise read outside a tensor).
  const at::Tensor& embedding = tensor("embeddings.weight");
  if (embedding.dim() != 2)
    throw TokenizerModelError("tokenizer tensor has an unexpected shape: 'embeddings.weight'");
  const std::int64_t width = 2 * hidden_dim;
  auto check_shape = [this](std::string_view name, std::vector<std::int64_t> expected) {
    if (tensor(name).sizes() != c10::IntArrayRef(expected))
      throw TokenizerModelError("tokenizer tensor has an unexpected shape: '" + std::string(name) +
                                "'");
  };
  auto check_lstm = [&](const std::string& prefix, std::int64_t input_size) {
    for (const char* suffix : {"", "_reverse"}) {
      check_shape(prefix + "weight_ih_l0" + suffix, {4 * hidden_dim, input_size});
      check_shape(prefix + "weight_hh_l0" + suffix, {4 * hidden_dim, hidden_dim});
      check_shape(prefix + "bias_ih_l0" + suffix, {4 * hidden_dim});
      check_shape(prefix + "bias_hh_l0" + suffix, {4 * hidden_dim});
    }
  };
  check_lstm("rnn.", embedding.size(1) + features.feat_dim);
  check_lstm("rnn2.", width);
  for (std::string_view head : {"tok", "sent", "mwt"}) {
    if (head == "mwt" && !use_mwt) continue;
    check_shape(std::string(head) + "_clf.weight", {1, width});
    check_shape(std::string(head) + "_clf.bias", {1});
    check_shape(std::string(head) + "_clf2.weight", {1, width});
  }
  // Padding and unknown characters must name rows of the embedding: unknown characters occur
  // in any text and padding in batches, so one path would fail where the other works.
  const std::int64_t rows = embedding.size(0);
  if (pad_id < 0 || pad_id >= rows || unk_id < 0 || unk_id >= rows)
    throw TokenizerModelError("tokenizer <PAD> or <UNK> id lies outside the embedding");

  auto lookup = [this](const std::string& name) { return tensor(name); };
  rnn_params = lstm_parameters(lookup, "rnn.", 1);
  rnn2_params = lstm_parameters(lookup, "rnn2.", 1);
  auto recurrence = [this](const std::vector<at::Tensor>& params, std::int64_t input_size) {
    auto direction = [&](std::size_t first) {
      return LstmDirectionWeights{
          params[first].const_data_ptr<float>(), params[first + 1].const_data_ptr<float>(),
          params[first + 2].const_data_ptr<float>(), params[first + 3].const_data_ptr<float>()};
    };
    const LstmDirectionWeights both[] = {direction(0), direction(4)};
    return std::make_unique<const LstmKernel>(
        both, LstmShape{.input_size = input_size, .hidden_size = hidden_dim, .layers = 1,
                        .directions = 2});
  };
  rnn = recurrence(rnn_params, embedding.size(1) + features.feat_dim);
  rnn2 = recurrence(rnn2_params, width);
}

const at::Tensor& TokenizerPlan::Impl::tensor(std::string_view name) const {
  return find_tensor<TokenizerModelError>(tensors, name, "missing tokenizer weight: '");
}

std::vector<float> TokenizerPlan::Impl::unit_features(const Paragraph& paragraph) const {
  return corvane::unit_features(features, paragraph);
}

std::vector<std::int64_t> TokenizerPlan::Impl::unit_ids(const Paragraph& paragraph) const {
  std::vector<std::int64_t> ids;
  ids.reserve(paragraph.size());
  for (const TextUnit& unit : paragraph) {
    const auto found = unit2id.find(unit.bytes());
    ids.push_back(found == unit2id.end() ? unk_id : found->second);
  }
  return ids;
}

}  // namespace corvane
