// Loading a "tokenize" bundle: one accepted profile (a one-layer hierarchical model without a
// character language model or convolutional residual layers, float32 weights).
#include <string>
#include <string_view>

#include "core/error_notes.h"
#include "core/errors.h"
#include "core/json.h"
#include "models/shared/model_assets.h"
#include "models/text/tokenizer_model.h"

namespace corvane {
namespace {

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
  const json::JsonValue parsed = bundle->parse_assets();
  load_assets(assets_root(*bundle, parsed));
  tensors = view_bundle_tensors<TokenizerModelError>(*bundle, [](const TensorDescriptor& d) {
    if (d.dtype != "float32")
      throw TokenizerModelError("the native tokenizer currently requires float32 weights");
  });
  check_tensors();
  build_recurrences();
}

void TokenizerPlan::Impl::load_assets(const JsonCursor& assets) {
  const JsonCursor config = assets.member("config");
  const JsonCursor vocab = assets.member("vocab");
  // The required values: a missing one is named at assets.config, one of another type nowhere
  // (the path goes into the error's note).
  const auto required = [&](std::string_view key) { return config.member(key).unlocated(); };
  emb_dim = required("emb_dim").as_integer();
  hidden_dim = required("hidden_dim").as_integer();
  features.feat_dim = required("feat_dim").as_integer();
  rnn_layers = required("rnn_layers").as_integer();
  hierarchical = required("hierarchical").as_bool();
  use_mwt = required("use_mwt").as_bool();
  hier_invtemp = required("hier_invtemp").as_number();
  skip_newline = required("skip_newline").as_bool();
  shorthand = required("shorthand").as_string();
  lang = required("lang").as_string();

  if (const auto value = config.find("batch_size")) {
    batch_size = value->as_integer();
    if (batch_size < 1) throw TokenizerModelError("tokenizer batch size must be positive");
  }
  if (config.find_not_null("charlm_forward_file"))
    throw TokenizerModelError("character-LM tokenizers are not supported by this profile");
  if (config.find_not_null("conv_res"))
    throw TokenizerModelError("convolutional residual tokenizers are not supported");
  if (rnn_layers != 1 || !hierarchical)
    throw TokenizerModelError("this tokenizer profile requires a one-layer hierarchical model");

  if (const auto value = config.find("use_dictionary"); value && value->unlocated().as_bool()) {
    features.use_dictionary = true;
    features.num_dict_feat = required("num_dict_feat").as_integer();
    if (features.num_dict_feat < 1)
      throw TokenizerModelError("dictionary tokenizer feature window must be positive");
    assets.member("lexicon").for_each_element(
        [&](const JsonCursor& entry) {
          const std::string& text = entry.as_string();
          // An entry that is not UTF-8 fails with the offset inside it; the note says which.
          with_error_note([&] { features.add_lexicon_entry(text); },
                          [&] { return "JSON path: " + entry.path(); });
        },
        ContextStep::brackets);
  }
  features.feat_funcs = config.member("feat_funcs").strings(ContextStep::brackets);
  for (const std::string& name : features.feat_funcs)
    if (!is_tokenizer_feature_name(name))
      throw TokenizerModelError("unsupported tokenizer feature: " + name);

  // Its values are named by the map's path.
  unit2id = read_unit2id(vocab, ContextStep::parent);
  const auto pad = unit2id.find(std::string_view("<PAD>"));
  const auto unk = unit2id.find(std::string_view("<UNK>"));
  if (pad == unit2id.end() || unk == unit2id.end())
    throw TokenizerModelError("tokenizer vocabulary lacks <PAD> or <UNK>");
  pad_id = pad->second;
  unk_id = unk->second;
}

void TokenizerPlan::Impl::check_tensors() const {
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
  const TensorShapes shapes =
      plan_shapes<TokenizerModelError>(*this, "tokenizer tensor has an unexpected shape: '");
  const std::int64_t rows = shapes.dimension("embeddings.weight", 2, 0);
  const std::int64_t width = 2 * hidden_dim;
  const auto check_lstm = [&](const std::string& prefix, std::int64_t input_size) {
    for (const char* suffix : {"", "_reverse"}) {
      shapes.expect(prefix + "weight_ih_l0" + suffix, {4 * hidden_dim, input_size});
      shapes.expect(prefix + "weight_hh_l0" + suffix, {4 * hidden_dim, hidden_dim});
      shapes.expect(prefix + "bias_ih_l0" + suffix, {4 * hidden_dim});
      shapes.expect(prefix + "bias_hh_l0" + suffix, {4 * hidden_dim});
    }
  };
  check_lstm("rnn.", first_input_size());
  check_lstm("rnn2.", width);
  for (std::string_view head : {"tok", "sent", "mwt"}) {
    if (head == "mwt" && !use_mwt) continue;
    shapes.expect(std::string(head) + "_clf.weight", {1, width});
    shapes.expect(std::string(head) + "_clf.bias", {1});
    shapes.expect(std::string(head) + "_clf2.weight", {1, width});
  }
  // Padding and unknown characters must name rows of the embedding: unknown characters occur
  // in any text and padding in batches, so one path would fail where the other works.
  if (pad_id < 0 || pad_id >= rows || unk_id < 0 || unk_id >= rows)
    throw TokenizerModelError("tokenizer <PAD> or <UNK> id lies outside the embedding");
}

std::int64_t TokenizerPlan::Impl::first_input_size() const {
  return tensor("embeddings.weight").size(1) + features.feat_dim;
}

void TokenizerPlan::Impl::build_recurrences() {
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
  rnn = recurrence(rnn_params, first_input_size());
  rnn2 = recurrence(rnn2_params, 2 * hidden_dim);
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
