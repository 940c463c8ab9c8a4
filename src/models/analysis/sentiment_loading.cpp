// Loading a "sentiment" bundle: the architecture gates, the configuration and vocabularies, the
// shared components it asks for, then every tensor checked against the configuration before
// any operation can read it.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.h"
#include "core/json.h"
#include "models/analysis/sentiment_model.h"
#include "models/shared/char_lm.h"
#include "models/shared/checked_size.h"
#include "models/shared/model_assets.h"
#include "models/shared/encoder_assets.h"

namespace corvane {
namespace {

constexpr std::int64_t kBilstmLayers = 2;
// No bundle tensor can have 2^62 elements, so a larger hidden size cannot match its tensors;
// the bound keeps 4 x hidden from overflowing before they are compared.
constexpr std::int64_t kMaxBilstmHidden = std::int64_t{1} << 40;

const char* const kWidthOverflow = "sentiment word vectors are too wide";

// a + b and a * b of sizes taken from a bundle, refused with `message` when they overflow.
std::int64_t checked_add(std::int64_t a, std::int64_t b, const char* message) {
  if (const auto sum = corvane::checked_add(a, b)) return *sum;
  throw SentimentModelError(message);
}
std::int64_t checked_mul(std::int64_t a, std::int64_t b, const char* message) {
  if (const auto product = corvane::checked_mul(a, b)) return *product;
  throw SentimentModelError(message);
}

}  // namespace

SentimentPlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<SentimentModelError>(path, verify_checksums, "sentiment",
                                                   "a sentiment")) {
  const json::JsonValue parsed = bundle->parse_assets();
  const JsonCursor assets = assets_root(*bundle, parsed);
  load_assets(assets);
  // Every tensor is viewed, also those this configuration never reads; all ten element types of
  // the shared view are accepted.
  tensors = view_bundle_tensors<SentimentModelError>(*bundle, [](const TensorDescriptor&) {});
  load_encoders(assets);
  validate_tensors(assets.member("config"));
  // The language models read the tokens as the other models of a pipeline read the words (the
  // same lists where no token splits).
  for (const CharLMPtr* model : {&charlm_forward, &charlm_backward})
    if (*model) (*model)->share_rows(RowUse::kRead);
}

void SentimentPlan::Impl::load_assets(const JsonCursor& assets) {
  const JsonCursor config = assets.member("config");

  // The one architecture this classifier runs: the convolutional one, without ELMo or PEFT.
  // Each flag is read only when the ones before it allow the architecture.
  const std::string model_type = read_config_string(config, "model_type");
  bool supported = model_type == "CNN";
  if (supported) supported = !read_config_bool(config, "use_elmo", false);
  if (supported) supported = !read_config_bool(config, "use_peft", false);
  if (!supported)
    throw SentimentModelError(
        "unsupported sentiment architecture; the native profile requires Kestro's CNN "
        "classifier without ELMo or PEFT");
  if (config.find_not_null("extra_wordvec_max_norm"))
    throw SentimentModelError(
        "sentiment extra-embedding max-norm constraints are not supported by the native profile");
  extra_wordvec_method = read_config_string(config, "extra_wordvec_method");
  if (extra_wordvec_method != "NONE" && extra_wordvec_method != "SUM" &&
      extra_wordvec_method != "CONCAT")
    throw SentimentModelError("unsupported sentiment extra word-vector method: '" +
                              extra_wordvec_method + "'");

  bilstm = read_config_bool(config, "bilstm", false);
  bilstm_hidden_dim = read_config_int(config, "bilstm_hidden_dim", 0);
  maxpool_width = read_config_int(config, "maxpool_width", 0);
  num_classes = read_config_int(config, "num_classes", 0);
  charlm_projection = read_config_int(config, "charlm_projection", 0);
  has_charlm_forward = read_config_bool(config, "has_charlm_forward", false);
  has_charlm_backward = read_config_bool(config, "has_charlm_backward", false);
  has_transformer = config.find_not_null("bert_model").has_value();
  if (maxpool_width <= 0 || num_classes <= 0 || (bilstm && bilstm_hidden_dim <= 0))
    throw SentimentModelError("sentiment dimensions and maxpool width must be positive");

  read_filters(config);

  // An element that is no string is named "labels[]" (and "extra_vocab[]", "fc_shapes[]" below),
  // without its index.
  labels = assets.member("labels").strings(ContextStep::brackets);
  if (static_cast<std::int64_t>(labels.size()) != num_classes)
    throw SentimentModelError("sentiment labels disagree with num_classes");

  WordVocabulary pretrain = read_word_vocabulary(assets.member("pretrain_vocab"));
  pretrain_vocab = std::move(pretrain.ids);
  lower = pretrain.lower;
  if (!has_padding_and_unknown_ids(pretrain_vocab))
    throw SentimentModelError("sentiment pretrain vocabulary has invalid PAD/UNK ids");

  if (const auto words = assets.find_not_null("extra_vocab")) {
    std::int64_t position = 0;
    words->for_each_element(
        [&](const JsonCursor& word) { extra_vocab.emplace(word.as_string(), position++); },
        ContextStep::brackets);
  }
  if (extra_vocab.empty() != (extra_wordvec_method == "NONE"))
    throw SentimentModelError("sentiment extra vocabulary disagrees with its method");
}

void SentimentPlan::Impl::read_filters(const JsonCursor& config) {
  const JsonCursor entries = config.member("filter_sizes");
  if (entries.as_array().empty())
    throw SentimentModelError("sentiment classifier has no convolution filters");
  std::int64_t tallest_two_dimensional = 0;
  entries.for_each_element([&](const JsonCursor& entry) {
    SentimentFilter filter;
    if (entry.value().is_integer()) {
      filter.height = entry.as_integer();
      min_padded_length = std::max(min_padded_length, filter.height);
    } else {
      if (entry.as_array().size() != 2)
        throw SentimentModelError("sentiment 2D filter must have two dimensions");
      filter.height = entry.element(0).as_integer();
      filter.width = entry.element(1).as_integer();
      filter.two_dimensional = true;
      min_padded_length = std::max(min_padded_length, filter.width);
      tallest_two_dimensional = std::max(tallest_two_dimensional, filter.height);
    }
    if (filter.height <= 0 || (filter.two_dimensional && filter.width <= 0))
      throw SentimentModelError("sentiment convolution dimensions must be positive");
    filters.push_back(filter);
  });
  // A two-dimensional filter's height would not count otherwise, and a batch shorter than it
  // leaves the convolution no position at all. Raising the length changes nothing for batches
  // that were long enough already.
  min_padded_length = std::max(min_padded_length, tallest_two_dimensional);
}

void SentimentPlan::Impl::load_encoders(const JsonCursor& assets) {
  if (has_charlm_forward || has_charlm_backward) {
    const JsonCursor charlm = assets.member("charlm");
    if (has_charlm_forward)
      charlm_forward = load_char_lm(bundle, charlm, "forward", "forward_charlm.", [] {
        throw SentimentModelError("sentiment forward charLM has the wrong direction");
      });
    if (has_charlm_backward)
      charlm_backward = load_char_lm(bundle, charlm, "backward", "backward_charlm.", [] {
        throw SentimentModelError("sentiment backward charLM has the wrong direction");
      });
  }
  if (has_transformer) transformer = load_transformer(bundle, assets);
}

void SentimentPlan::Impl::validate_tensors(const JsonCursor& config) {
  const std::int64_t width = word_vector_width();
  const std::int64_t conv_width = bilstm ? check_bilstm(width) : width;
  check_output_layers(config, check_filters(conv_width));
  build_network(width, conv_width);
}

std::int64_t SentimentPlan::Impl::word_vector_width() const {
  const at::Tensor& embedding = tensor("embedding.weight");
  const at::Tensor& unk_vector = tensor("unk");
  const char* pretrain_mismatch =
      "sentiment pretrain embedding dimensions disagree with its vocabulary";
  if (!has_shape(embedding, {static_cast<std::int64_t>(pretrain_vocab.size()), any_size}) ||
      !has_shape(unk_vector, {embedding.size(1)}))
    throw SentimentModelError(pretrain_mismatch);
  // Every id must name a row, or the words that map to it could not be classified.
  for (const auto& [word, id] : pretrain_vocab)
    if (id < 0 || id >= embedding.size(0)) throw SentimentModelError(pretrain_mismatch);
  std::int64_t width = embedding.size(1);

  if (extra_wordvec_method != "NONE") {
    const at::Tensor& extra = tensor("extra_embedding.weight");
    // Words outside the extra vocabulary take id 1, which must be a row as well.
    const char* extra_mismatch =
        "sentiment extra embedding dimensions disagree with its vocabulary";
    if (!has_shape(extra, {static_cast<std::int64_t>(extra_vocab.size()), any_size}) ||
        extra.size(0) < 2)
      throw SentimentModelError(extra_mismatch);
    // A repeated word keeps its first position, so the later words' positions can run past the
    // rows that the distinct words count.
    for (const auto& [word, id] : extra_vocab)
      if (id >= extra.size(0)) throw SentimentModelError(extra_mismatch);
    if (extra_wordvec_method == "SUM") {
      if (extra.size(1) != width)
        throw SentimentModelError("summed sentiment embeddings have different widths");
    } else {
      width = checked_add(width, extra.size(1), kWidthOverflow);
    }
  }

  auto add_charlm = [&](const CharLM* model, std::string_view direction) {
    if (model == nullptr) return;
    std::int64_t model_width = model->hidden_size();
    if (charlm_projection > 0) {
      const std::string prefix = "charmodel_" + std::string(direction) + "_projection";
      const at::Tensor& weight = tensor(prefix + ".weight");
      const at::Tensor& bias = tensor(prefix + ".bias");
      if (!has_shape(weight, {any_size, model_width}))
        throw SentimentModelError("sentiment " + std::string(direction) +
                                  " charLM projection has an invalid input width");
      if (weight.size(0) != charlm_projection || !has_shape(bias, {charlm_projection}))
        throw SentimentModelError("sentiment " + std::string(direction) +
                                  " charLM projection disagrees with charlm_projection");
      model_width = charlm_projection;
    }
    width = checked_add(width, model_width, kWidthOverflow);
  };
  add_charlm(charlm_forward.get(), "forward");
  add_charlm(charlm_backward.get(), "backward");
  if (transformer) width = checked_add(width, transformer->hidden_size(), kWidthOverflow);
  return width;
}

std::int64_t SentimentPlan::Impl::check_bilstm(std::int64_t width) const {
  std::vector<at::Tensor> params = lstm_weights();
  if (!has_shape(params[0], {any_size, width}))
    throw SentimentModelError("sentiment BiLSTM input width disagrees with its embedding profile");
  // The fused LSTM reads its parameters with the sizes these imply and never checks them.
  if (bilstm_hidden_dim > kMaxBilstmHidden ||
      !lstm_params_match(params, width, bilstm_hidden_dim, kBilstmLayers, 2))
    throw SentimentModelError("sentiment BiLSTM tensors disagree with bilstm_hidden_dim");
  return 2 * bilstm_hidden_dim;
}

std::int64_t SentimentPlan::Impl::check_filters(std::int64_t conv_width) const {
  std::int64_t features = 0;
  const char* filter_mismatch = "sentiment convolution tensor disagrees with its configured filter";
  for (std::size_t n = 0; n < filters.size(); ++n) {
    const SentimentFilter& filter = filters[n];
    const std::string prefix = "conv_layers." + std::to_string(n);
    const at::Tensor& weight = tensor(prefix + ".weight");
    const at::Tensor& bias = tensor(prefix + ".bias");
    if (!has_shape(weight, {any_size, 1, filter.height, any_size}))
      throw SentimentModelError(filter_mismatch);
    const std::int64_t channels = weight.size(0);
    std::int64_t outputs = channels;
    if (filter.two_dimensional) {
      if (weight.size(3) != filter.width || conv_width % filter.width != 0)
        throw SentimentModelError("sentiment 2D filter does not tile its input width");
      outputs = checked_mul(channels, conv_width / filter.width, kWidthOverflow);
    } else if (weight.size(3) != conv_width) {
      throw SentimentModelError("sentiment full-width convolution has the wrong input width");
    }
    if (!has_shape(bias, {channels})) throw SentimentModelError(filter_mismatch);
    features = checked_add(features, outputs / maxpool_width, kWidthOverflow);
  }
  return features;
}

void SentimentPlan::Impl::check_output_layers(const JsonCursor& config, std::int64_t features) {
  const JsonCursor fc_shapes = config.member("fc_shapes");
  const std::size_t hidden_layers = fc_shapes.as_array().size();
  std::int64_t in = features;
  for (std::size_t e = 0; e <= hidden_layers; ++e) {
    const std::string prefix = "fc_layers." + std::to_string(e);
    const at::Tensor& weight = tensor(prefix + ".weight");
    const at::Tensor& bias = tensor(prefix + ".bias");
    const std::int64_t out =
        e == hidden_layers ? num_classes
                           : fc_shapes.element(e, ContextStep::brackets).as_integer();
    if (!has_shape(weight, {out, in}) || !has_shape(bias, {out}))
      throw SentimentModelError(
          "sentiment fully connected layer dimensions disagree with the configured architecture");
    in = out;
  }
  fc_layer_count = static_cast<std::int64_t>(hidden_layers) + 1;
}

void SentimentPlan::Impl::build_network(std::int64_t width, std::int64_t conv_width) {
  if (bilstm) {
    bilstm_params = lstm_weights();
    const auto floating = [](const at::Tensor& t) { return at::isFloatingType(t.scalar_type()); };
    if (std::all_of(bilstm_params.begin(), bilstm_params.end(), floating))
      bilstm_stack = std::make_unique<const LstmStack>(
          bilstm_params, LstmShape{width, bilstm_hidden_dim, kBilstmLayers, 2},
          reject_with<SentimentModelError>(
              "sentiment BiLSTM tensors disagree with bilstm_hidden_dim"));
  }

  std::vector<FullWidthFilterBank::Filter> full_width;
  bool all_float32 = true;
  for (std::size_t n = 0; n < filters.size(); ++n) {
    if (filters[n].two_dimensional) continue;
    const std::string prefix = "conv_layers." + std::to_string(n);
    full_width.push_back({filters[n].height, tensor(prefix + ".weight"), tensor(prefix + ".bias")});
    all_float32 = all_float32 && full_width.back().weight.scalar_type() == at::kFloat &&
                  full_width.back().bias.scalar_type() == at::kFloat;
  }
  // Over word vectors of no columns the convolution itself reports that it cannot run.
  if (!full_width.empty() && all_float32 && conv_width > 0)
    filter_bank = std::make_unique<const FullWidthFilterBank>(full_width);
}

const at::Tensor& SentimentPlan::Impl::tensor(std::string_view name) const {
  return find_tensor<SentimentModelError>(tensors, name, "missing sentiment tensor: '");
}

std::vector<at::Tensor> SentimentPlan::Impl::lstm_weights() const {
  return lstm_parameters([this](const std::string& name) { return tensor(name); }, "bilstm.",
                         kBilstmLayers);
}

}  // namespace corvane
