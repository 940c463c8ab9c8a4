// Loading a "pos" bundle. One network layout is accepted: word and pretrained embeddings, a
// character part (one unidirectional character LSTM, or a forward and a backward character
// language model), an optional transformer, a HighwayLSTM of single-layer bidirectional LSTMs
// and the UPOS, XPOS and feature heads. The checks run in a fixed order and the first failure
// ends loading.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "models/shared/char_lm.h"
#include "models/shared/checked_size.h"
#include "models/shared/model_assets.h"
#include "models/shared/torch_errors.h"
#include "models/shared/transformer_asset.h"
#include "models/syntax/composite_columns.h"
#include "models/syntax/tag_vocabularies.h"
#include "models/syntax/encoder_shapes.h"
#include "models/syntax/pos_model.h"

namespace corvane {
namespace {

// The message for every failure of the architecture gate in load_assets.
constexpr const char* kArchitecture =
    "unsupported POS architecture; the native profile requires word/pretrain embeddings, one "
    "unidirectional character LSTM, a non-shared HighwayLSTM, and no recurrent dropout";
// Raised when the embeddings' or UPOS classifier's row counts differ from their vocabularies'
// sizes.
constexpr const char* kVocabularySizes = "POS tensor dimensions disagree with bundled vocabularies";
// Raised when the first LSTM layer's input columns differ from input_width().
constexpr const char* kInputWidth = "POS tagger input size disagrees with its embedding profile";

// The tagger's HighwayLSTM names: ("gate", 1) gives "taggerlstm.gate.1.".
std::string layer_prefix(std::string_view kind, std::int64_t layer) {
  return "taggerlstm." + std::string(kind) + "." + std::to_string(layer) + ".";
}

// A composite XPOS has one classifier per column, "xpos_clf.<k>.W_bilin"; otherwise there is the
// single "xpos_clf.W_bilin".
std::string xpos_classifier(std::optional<std::size_t> column) {
  return column ? "xpos_clf." + std::to_string(*column) + ".W_bilin" : "xpos_clf.W_bilin";
}

std::string feats_classifier(std::size_t column) {
  return "ufeats_clf." + std::to_string(column) + ".W_bilin";
}

// Tags, their separator and feature names and values become the annotations of documents.
const std::string& read_tag(const JsonCursor& value) {
  return read_utf8_string<POSModelError>(value, "a tag");
}

// The labels of a vocabulary's `_id2unit`: every element a string, then every one UTF-8.
std::vector<std::string> read_labels(const JsonCursor& node) {
  std::vector<std::string> units = read_id2unit(node);
  node.member("_id2unit").for_each_element(read_tag);
  return units;
}

// A label list stored as the value of a named column (of the composite XPOS, of the features):
// an element that is no string is named "<column>[]", without its index.
std::vector<std::string> read_column_labels(const JsonCursor& column) {
  return read_utf8_strings<POSModelError>(column, "a tag", ContextStep::brackets);
}

// Columns of a composite XPOS vocabulary from `_id2unit`, in the order of their numbers.
std::vector<std::vector<std::string>> read_composite_xpos_id2unit(const JsonCursor& node) {
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> numbered;
  node.member("_id2unit").for_each_member([&](const std::string& key, const JsonCursor& column) {
    const auto number = parse_column_key(key);
    // Any key that does not parse as an integer ends loading.
    if (!number) throw POSModelError("composite XPOS component keys must be integers");
    numbered.emplace_back(*number, read_column_labels(column));
  });
  return order_columns<POSModelError>(std::move(numbered));
}

}  // namespace

// The steps run in a fixed order: configuration and vocabularies first, then the tensor views,
// then the language models and transformer, whose hidden sizes input_width() reads, then the name
// and vocabulary checks, the full shape checks, and last the assembly of weights that assumes
// every check passed.
POSPlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<POSModelError>(path, verify_checksums, "pos", "a POS")) {
  const json::JsonValue parsed = bundle->parse_assets();
  const JsonCursor assets = assets_root(*bundle, parsed);
  load_assets(assets);

  // The callback accepts every descriptor, so every tensor of the bundle is viewed.
  tensors = view_bundle_tensors<POSModelError>(*bundle, [](const TensorDescriptor&) {});

  if (use_charlm) {
    // The callback is raised when the language models' directions do not match their slots in the
    // assets.
    encoder.load_language_models(bundle, assets, [] {
      throw POSModelError("POS charLM directions disagree with their asset slots");
    });
  }
  if (use_transformer) encoder.load_transformer(bundle, assets);

  // Missing tensors and vocabulary mismatches are reported before any finer shape error.
  validate_tensors();
  check_run_shapes();
  // The classifiers combine tensors at load; libtorch's refusals (element types it cannot
  // mix) become the model's error.
  with_torch_errors_as<POSModelError>([this] { gather_weights(); });
  // The language models' rows of a sentence's words are those the other models of a pipeline
  // read with the same language models: computed once, by whichever runs first.
  if (use_charlm) {
    encoder.forward_charlm->share_rows(RowUse::kRead);
    encoder.backward_charlm->share_rows(RowUse::kRead);
  }
}

// Sizes default to 0 and are then required to be positive, so a missing size key fails the gate;
// the batch limits default to 250 sentences and 5000 words. charlm_transform_dim may stay 0, which
// means no transform.
void POSPlan::Impl::load_assets(const JsonCursor& assets) {
  const JsonCursor config = assets.member("config");
  word_emb_dim = read_config_int(config, "word_emb_dim", 0);
  transformed_dim = read_config_int(config, "transformed_dim", 0);
  char_emb_dim = read_config_int(config, "char_emb_dim", 0);
  char_hidden_dim = read_config_int(config, "char_hidden_dim", 0);
  hidden_dim = read_config_int(config, "hidden_dim", 0);
  num_layers = read_config_int(config, "num_layers", 0);
  tag_emb_dim = read_config_int(config, "tag_emb_dim", 0);
  batch_size = read_config_int(config, "batch_size", 250);
  batch_maximum_tokens = read_config_int(config, "batch_maximum_tokens", 5000);
  charlm_transform_dim = read_config_int(config, "charlm_transform_dim", 0);
  use_charlm = read_config_bool(config, "charlm", false);

  // The architecture gate; each key is read at its turn.
  const auto gate = [](bool holds) {
    if (!holds) throw POSModelError(kArchitecture);
  };
  // A character part and pretrained embeddings are required; the character LSTM must be
  // unidirectional and the hidden layers not shared.
  gate(read_config_bool(config, "char", false));
  gate(read_config_bool(config, "pretrain", false));
  gate(!read_config_bool(config, "char_bidirectional", false));
  gate(!read_config_bool(config, "share_hid", false));
  // The character LSTM's settings are read only when that LSTM is used, not the language models.
  if (!use_charlm) {
    gate(read_config_int(config, "char_num_layers", 0) == 1);
    gate(read_config_double(config, "char_rec_dropout", 0.0) == 0.0);  // NaN fails too
  }
  gate(read_config_double(config, "rec_dropout", 0.0) == 0.0);
  // charlm_transform_dim is left out, since 0 is allowed for it.
  for (const std::int64_t value : {word_emb_dim, transformed_dim, char_emb_dim, char_hidden_dim,
                                   hidden_dim, num_layers, tag_emb_dim, batch_size,
                                   batch_maximum_tokens})
    gate(value > 0);
  // A transformer is used exactly when "bert_model" is present and not null.
  use_transformer = config.find_not_null("bert_model").has_value();

  const JsonCursor vocab = assets.member("vocab");
  // The tagger's class names no place when it is no string.
  composite_xpos =
      is_composite_xpos<POSModelError>(vocab.member("_key2class").member("xpos").unlocated());

  WordVocabulary words = read_word_vocabulary(vocab.member("word"));
  encoder.word_vocab = std::move(words.ids);
  encoder.word_lower = words.lower;
  encoder.char_vocab = read_unit2id(vocab.member("char"));
  upos_units = read_labels(vocab.member("upos"));

  const JsonCursor xpos = vocab.member("xpos");
  // A composite XPOS reads a separator and numbered columns; a plain one reads its labels and
  // whether it ignores the empty tag.
  if (composite_xpos) {
    require_unkeyed_composite_xpos<POSModelError>(xpos);
    xpos_separator = read_tag(xpos.member("sep"));
    composite_xpos_units = read_composite_xpos_id2unit(xpos);
  } else {
    xpos_units = read_labels(xpos);
    xpos_ignore = ignores_xpos(xpos);
  }

  encoder.pretrain_vocab = read_unit2id(assets.member("pretrain_vocab"));

  const JsonCursor feats = vocab.member("feats");
  // Each member of the features' `_id2unit` becomes one column in member order;
  // feats_classifier(j) names the classifier for column j, and the order in which pairs are
  // written is computed separately.
  if (!has_keyed_pipe_features(feats))
    throw POSModelError(
        "the native POS profile requires keyed, pipe-separated morphological features");
  const JsonCursor columns = feats.member("_id2unit");
  columns.for_each_member([&](const std::string& name, const JsonCursor& values) {
    feature_columns.push_back(FeatureColumn{utf8_text<POSModelError>(name, columns, "a tag"),
                                            read_column_labels(values)});
  });
}

// A missing name raises POSModelError carrying the name.
const at::Tensor& POSPlan::Impl::tensor(std::string_view name) const {
  return find_tensor<POSModelError>(tensors, name, "missing POS tensor: '");
}

// The first pass only looks names up, so the first missing tensor fails by name before any size is
// compared; the second compares row counts with vocabulary sizes, leaving any_size dimensions
// free.
void POSPlan::Impl::validate_tensors() const {
  for (const char* name :
       {"word_emb.weight", "pretrained_emb.weight", "trans_pretrained.weight", "taggerlstm_h_init",
        "taggerlstm_c_init", "upos_hid.weight", "upos_hid.bias", "upos_clf.weight", "upos_clf.bias",
        "upos_emb.weight", "xpos_hid.weight", "xpos_hid.bias", "ufeats_hid.weight",
        "ufeats_hid.bias"})
    tensor(name);
  if (composite_xpos) {
    for (std::size_t k = 0; k < composite_xpos_units.size(); ++k) {
      tensor(xpos_classifier(k) + ".weight");
      tensor(xpos_classifier(k) + ".bias");
    }
  } else {
    tensor(xpos_classifier(std::nullopt) + ".weight");
    tensor(xpos_classifier(std::nullopt) + ".bias");
  }
  if (!use_charlm) {
    for (const char* name :
         {"charmodel.char_emb.weight", "charmodel.char_attn.weight", "charmodel.charlstm_h_init",
          "charmodel.charlstm_c_init", "charmodel.charlstm.lstm.weight_ih_l0",
          "charmodel.charlstm.lstm.weight_hh_l0", "charmodel.charlstm.lstm.bias_ih_l0",
          "charmodel.charlstm.lstm.bias_hh_l0", "trans_char.weight"})
      tensor(name);
  } else if (charlm_transform_dim > 0) {
    tensor("charmodel_forward_transform.weight");
    tensor("charmodel_backward_transform.weight");
  }
  for (std::int64_t l = 0; l < num_layers; ++l) {
    lstm_parameters([this](const std::string& name) { return tensor(name); },
                    layer_prefix("lstm", l) + "lstm.", 1);
    for (const char* kind : {"highway", "gate"}) {
      tensor(layer_prefix(kind, l) + "weight");
      tensor(layer_prefix(kind, l) + "bias");
    }
  }
  for (std::size_t j = 0; j < feature_columns.size(); ++j) {
    tensor(feats_classifier(j) + ".weight");
    tensor(feats_classifier(j) + ".bias");
  }

  const auto size_of = [](const auto& container) {
    return static_cast<std::int64_t>(container.size());
  };
  // For example, word_emb.weight must have one row per word-vocabulary entry and word_emb_dim
  // columns; the pretrained width is free here and checked in check_run_shapes.
  if (!has_shape(tensor("word_emb.weight"), {size_of(encoder.word_vocab), word_emb_dim}) ||
      !has_shape(tensor("pretrained_emb.weight"), {size_of(encoder.pretrain_vocab), any_size}) ||
      !has_shape(tensor("upos_clf.weight"), {size_of(upos_units), any_size}))
    throw POSModelError(kVocabularySizes);
  if (composite_xpos) {
    for (std::size_t k = 0; k < composite_xpos_units.size(); ++k) {
      if (!has_shape(tensor(xpos_classifier(k) + ".weight"),
                     {size_of(composite_xpos_units[k]), any_size, any_size}))
        throw POSModelError("composite XPOS tensor dimensions disagree with its vocabulary");
    }
  } else if (!has_shape(tensor(xpos_classifier(std::nullopt) + ".weight"),
                        {size_of(xpos_units), any_size, any_size})) {
    throw POSModelError("XPOS tensor dimensions disagree with its vocabulary");
  }
  if (!use_charlm &&
      !has_shape(tensor("charmodel.char_emb.weight"), {size_of(encoder.char_vocab), any_size}))
    throw POSModelError("POS character tensor dimensions disagree with its vocabulary");
  // An empty input_width() cannot match, so an overflowed width also fails here.
  if (!has_shape(tensor("taggerlstm.lstm.0.lstm.weight_ih_l0"), {any_size, input_width()}))
    throw POSModelError(kInputWidth);
}

// The encoder input is word_emb_dim + transformed_dim + the character part + the transformer's
// hidden size when one is used. Without language models the character part is transformed_dim, so
// word 75 and transformed 125 give 75 + 125 + 125 = 325; with a transform it is 2 ×
// charlm_transform_dim; otherwise it is the sum of the two language models' hidden sizes. Any
// overflow gives no value.
std::optional<std::int64_t> POSPlan::Impl::input_width() const {
  std::optional<std::int64_t> characters;
  if (!use_charlm) {
    characters = transformed_dim;
  } else if (charlm_transform_dim > 0) {
    characters = checked_mul(2, charlm_transform_dim);
  } else {
    characters = checked_add(encoder.forward_charlm->hidden_size(),
                             encoder.backward_charlm->hidden_size());
  }
  if (!characters) return std::nullopt;
  return checked_sum({word_emb_dim, transformed_dim, *characters,
                      use_transformer ? encoder.transformer->hidden_size() : 0});
}

// Beyond the checks above, every shape that tagging relies on: libtorch's fused LSTM kernels
// take their parameters' sizes on trust (a short tensor would be read past its end in the
// mapping), and an inconsistent head would otherwise fail only when it first runs. Widths
// derived from the configuration are computed with overflow checks; a width that does not fit
// cannot match any tensor.
void POSPlan::Impl::check_run_shapes() const {
  // One EncoderShapes serves every check; the two lambdas only shorten the calls.
  const EncoderShapes check = shapes();
  const auto expect = [&](const std::string& name, std::initializer_list<ExpectedSize> sizes) {
    check.expect(name, sizes);
  };
  const auto dimension = [&](const std::string& name, std::int64_t rank, std::int64_t d) {
    return check.dimension(name, rank, d);
  };

  // The pretrained width is read from the embedding, so the projection must be [transformed_dim,
  // that width].
  const std::int64_t pretrained_width = dimension("pretrained_emb.weight", 2, 1);
  expect("trans_pretrained.weight", {transformed_dim, pretrained_width});

  if (!use_charlm) {
    // The character model's projection must produce transformed_dim columns, the width
    // input_width() counts for it.
    check.expect_character_model(transformed_dim);
  } else if (charlm_transform_dim > 0) {
    expect("charmodel_forward_transform.weight",
           {charlm_transform_dim, encoder.forward_charlm->hidden_size()});
    expect("charmodel_backward_transform.weight",
           {charlm_transform_dim, encoder.backward_charlm->hidden_size()});
  }
  // If input_width() has no value, expect_highway fails at layer 0's first weight.
  check.expect_highway("taggerlstm", num_layers, input_width(), hidden_dim);
  // 2H, the width of the encoder rows that each head's hidden layer reads.
  const auto both = checked_mul(2, hidden_dim);

  // Each head's hidden size is taken from its weight's rows and then held to by its bias and
  // classifier.
  const std::int64_t upos_hidden = dimension("upos_hid.weight", 2, 0);
  expect("upos_hid.weight", {upos_hidden, both});
  expect("upos_hid.bias", {upos_hidden});
  expect("upos_clf.weight", {static_cast<std::int64_t>(upos_units.size()), upos_hidden});
  expect("upos_clf.bias", {static_cast<std::int64_t>(upos_units.size())});
  // UPOS ids index the tag embedding, whose width is the biaffine classifiers' second input.
  if (dimension("upos_emb.weight", 2, 0) < static_cast<std::int64_t>(upos_units.size()))
    check.fail("upos_emb.weight");
  // Both biaffine inputs are one wider than stored: hidden size 400 and tag width 50 need a weight
  // of [classes, 401, 51].
  const auto tag_width = checked_add(tensor("upos_emb.weight").size(1), 1);

  const auto expect_biaffine = [&](const std::string& prefix, std::int64_t classes,
                                   std::int64_t hidden_rows) {
    expect(prefix + ".weight", {classes, checked_add(hidden_rows, 1), tag_width});
    expect(prefix + ".bias", {classes});
  };
  const std::int64_t xpos_hidden = dimension("xpos_hid.weight", 2, 0);
  expect("xpos_hid.weight", {xpos_hidden, both});
  expect("xpos_hid.bias", {xpos_hidden});
  if (composite_xpos) {
    for (std::size_t k = 0; k < composite_xpos_units.size(); ++k)
      expect_biaffine(xpos_classifier(k), static_cast<std::int64_t>(composite_xpos_units[k].size()),
                      xpos_hidden);
  } else {
    expect_biaffine(xpos_classifier(std::nullopt), static_cast<std::int64_t>(xpos_units.size()),
                    xpos_hidden);
  }
  const std::int64_t feats_hidden = dimension("ufeats_hid.weight", 2, 0);
  expect("ufeats_hid.weight", {feats_hidden, both});
  expect("ufeats_hid.bias", {feats_hidden});
  for (std::size_t j = 0; j < feature_columns.size(); ++j)
    expect_biaffine(feats_classifier(j), static_cast<std::int64_t>(feature_columns[j].units.size()),
                    feats_hidden);
}

// Each call builds a checker bound to this plan's tensors and the given error prefix.
EncoderShapes POSPlan::Impl::shapes() const {
  return plan_shapes<POSModelError, EncoderShapes>(*this, "POS tensor has an unexpected shape: '");
}

// Runs after check_run_shapes, so every tensor read here has the sizes checked there.
void POSPlan::Impl::gather_weights() {
  encoder.word_embedding = tensor("word_emb.weight");
  encoder.pretrained_embedding = tensor("pretrained_emb.weight");
  encoder.pretrained_projection = RowLinear(tensor("trans_pretrained.weight"));
  if (!use_charlm) {
    const at::Tensor& embedding = tensor("charmodel.char_emb.weight");
    const at::Tensor& attention = tensor("charmodel.char_attn.weight");
    // The character recurrence has one direction, input of the embedding's width and hidden size
    // of the attention's width, which check_run_shapes held equal to the LSTM's hidden size.
    encoder.characters.emplace(
        CharacterModelWeights{embedding, attention, tensor("trans_char.weight")},
        shapes().recurrence("charmodel.charlstm.lstm.", tensor("charmodel.charlstm_h_init"),
                   tensor("charmodel.charlstm_c_init"),
                   LstmShape{embedding.size(1), attention.size(1), 1, 1}));
  } else if (charlm_transform_dim > 0) {
    forward_charlm_transform = RowLinear(tensor("charmodel_forward_transform.weight"));
    backward_charlm_transform = RowLinear(tensor("charmodel_backward_transform.weight"));
  }

  // input_width() holds a value here, since check_run_shapes would otherwise have failed on it.
  encoder.highway_layers =
      shapes().highway_layers("taggerlstm", num_layers, *input_width(), hidden_dim);

  upos_hidden_weight = tensor("upos_hid.weight");
  upos_hidden_bias = tensor("upos_hid.bias");
  upos_weight = tensor("upos_clf.weight");
  upos_bias = tensor("upos_clf.bias");
  upos_embedding = tensor("upos_emb.weight");
  xpos_hidden_weight = tensor("xpos_hid.weight");
  xpos_hidden_bias = tensor("xpos_hid.bias");
  feats_hidden_weight = tensor("ufeats_hid.weight");
  feats_hidden_bias = tensor("ufeats_hid.bias");
  // Builds one BiaffineGroup from the named columns' weights and biases in column order, all
  // sharing the UPOS embedding as their second input.
  const auto classifiers = [this](std::size_t count, auto name) {
    std::vector<at::Tensor> weights;
    std::vector<at::Tensor> biases;
    for (std::size_t j = 0; j < count; ++j) {
      weights.push_back(tensor(name(j) + ".weight"));
      biases.push_back(tensor(name(j) + ".bias"));
    }
    return BiaffineGroup(weights, biases, upos_embedding);
  };
  if (composite_xpos)
    xpos_classifiers = classifiers(composite_xpos_units.size(),
                                   [](std::size_t k) { return xpos_classifier(k); });
  else
    xpos_classifiers = classifiers(1, [](std::size_t) { return xpos_classifier(std::nullopt); });
  feats_classifiers = classifiers(feature_columns.size(), feats_classifier);
  // The order in which FEATS pairs are written is computed once here, not per prediction.
  feats_written_order = feats_order(feature_columns);
}

}  // namespace corvane
