// Loading a "depparse" bundle. One network layout is accepted: word, lemma, tag and pretrained
// embeddings, a character part (one unidirectional character LSTM, or a forward and a backward
// character language model), an optional transformer, a HighwayLSTM of single-layer
// bidirectional LSTMs and deep biaffine arc and relation scorers. The checks run in a fixed
// order and the first failure ends loading.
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
#include "models/shared/transformer_asset.h"
#include "models/syntax/composite_columns.h"
#include "models/syntax/depparse_model.h"
#include "models/syntax/encoder_shapes.h"

namespace corvane {
namespace {

using detail::JsonValue;

constexpr const char* kArchitecture =
    "unsupported depparse architecture; the native profile requires word/lemma/POS/pretrain "
    "embeddings, one unidirectional character LSTM, a non-reversed GraphParser HighwayLSTM "
    "without recurrent dropout, and standard deep biaffine heads";
constexpr const char* kDimensions =
    "depparse tensor dimensions disagree with bundled configuration or vocabularies";
constexpr const char* kScorerParts[] = {".W1.weight", ".W1.bias", ".W2.weight", ".W2.bias",
                                        ".scorer.W_bilin.weight", ".scorer.W_bilin.bias"};

std::string layer_prefix(std::string_view kind, std::int64_t layer) {
  return "parserlstm." + std::string(kind) + "." + std::to_string(layer) + ".";
}

std::string xpos_embedding_name(std::optional<std::size_t> column) {
  return column ? "xpos_emb." + std::to_string(*column) + ".weight" : "xpos_emb.weight";
}

std::int64_t count(const auto& container) { return static_cast<std::int64_t>(container.size()); }

// Columns of a composite XPOS vocabulary from `_unit2id`, in the order of their numbers.
std::vector<UnitIdMap> read_composite_xpos_unit2id(const JsonValue& node,
                                                   const std::string& path) {
  const JsonValue& table = detail::member(&node, "_unit2id", path);
  std::vector<std::pair<std::uint64_t, UnitIdMap>> numbered;
  for (const auto& [key, value] : detail::as_object(&table, path + "._unit2id")) {
    const auto number = parse_column_key(key);
    if (!number) throw DepparseModelError("composite XPOS component keys must be integers");
    const std::string context = path + "._unit2id." + key;
    UnitIdMap units;
    for (const auto& [unit, id] : detail::as_object(&value, context))
      units.emplace(unit, detail::as_integer(&id, context + "." + unit));
    numbered.emplace_back(*number, std::move(units));
  }
  return order_columns<DepparseModelError>(std::move(numbered));
}

}  // namespace

DepparsePlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<DepparseModelError>(path, verify_checksums, "depparse",
                                                  "a depparse")) {
  const JsonValue assets = detail::parse_json(bundle->assets());
  load_assets(assets);

  tensors = view_bundle_tensors<DepparseModelError>(*bundle, [](const TensorDescriptor&) {});

  if (use_charlm) {
    encoder.load_language_models(bundle, assets, [] {
      throw DepparseModelError("depparse charLM directions disagree with their asset slots");
    });
    // The parser continues the backward rows that a model of the same language models left
    // for the words (its own lists start with a line feed, so no other rows are the same).
    encoder.backward_charlm->share_rows(RowUse::kContinue);
  }
  if (use_transformer) encoder.load_transformer(bundle, assets);

  validate_tensors();
  check_run_shapes();
  gather_weights();
}

void DepparsePlan::Impl::load_assets(const JsonValue& assets) {
  const JsonValue& config = detail::member(&assets, "config", "assets");
  word_emb_dim = read_config_int(&config, "word_emb_dim", 0);
  tag_emb_dim = read_config_int(&config, "tag_emb_dim", 0);
  transformed_dim = read_config_int(&config, "transformed_dim", 0);
  char_emb_dim = read_config_int(&config, "char_emb_dim", 0);
  char_hidden_dim = read_config_int(&config, "char_hidden_dim", 0);
  hidden_dim = read_config_int(&config, "hidden_dim", 0);
  num_layers = read_config_int(&config, "num_layers", 0);
  batch_size = read_config_int(&config, "batch_size", 5000);
  deep_biaff_hidden_dim = read_config_int(&config, "deep_biaff_hidden_dim", 0);
  linearization = read_config_bool(&config, "linearization", false);
  distance = read_config_bool(&config, "distance", false);
  use_charlm = read_config_bool(&config, "charlm", false);
  const JsonValue* bert_model = detail::find_member(&config, "bert_model");
  use_transformer = bert_model != nullptr && !bert_model->is_null();

  // The architecture gate; each key is read at its turn.
  const auto gate = [](bool holds) {
    if (!holds) throw DepparseModelError(kArchitecture);
  };
  gate(read_config_bool(&config, "char", false));
  gate(read_config_bool(&config, "pretrain", false));
  gate(!read_config_bool(&config, "char_bidirectional", false));
  gate(!read_config_bool(&config, "use_arc_embedding", false));
  gate(!read_config_bool(&config, "reversed", false));
  gate(read_config_bool(&config, "use_upos", true));
  gate(read_config_bool(&config, "use_xpos", true));
  gate(read_config_bool(&config, "use_ufeats", true));
  if (!use_charlm) {
    gate(read_config_int(&config, "char_num_layers", 0) == 1);
    gate(read_config_double(&config, "char_rec_dropout", 0.0) == 0.0);  // NaN fails too
  }
  gate(read_config_double(&config, "rec_dropout", 0.0) == 0.0);
  for (const std::int64_t value : {word_emb_dim, tag_emb_dim, transformed_dim, char_emb_dim,
                                   char_hidden_dim, hidden_dim, num_layers, batch_size,
                                   deep_biaff_hidden_dim})
    gate(value > 0);

  const JsonValue& contract = detail::member(&assets, "runtime_contract", "assets");
  if (detail::as_string(&detail::member(&contract, "depparse_ufeats_input",
                                        "assets.runtime_contract"),
                        "assets.runtime_contract.depparse_ufeats_input") != "duplicated_pos_emb")
    throw DepparseModelError(
        "unsupported depparse UFeats input contract; released Kestro 1.14 checkpoints require "
        "duplicated_pos_emb");

  const JsonValue& vocab = detail::member(&assets, "vocab", "assets");
  const JsonValue& classes = detail::member(&vocab, "_key2class", "assets.vocab");
  const std::string& xpos_class =
      detail::as_string(&detail::member(&classes, "xpos", "assets.vocab._key2class"),
                        "assets.vocab._key2class.xpos");
  if (xpos_class != "WordVocab" && xpos_class != "XPOSVocab")
    throw DepparseModelError("unsupported XPOS vocabulary class: " + xpos_class);
  composite_xpos = xpos_class == "XPOSVocab";

  const auto lowered = [&](const char* name, UnitIdMap& map, bool& lower) {
    const std::string path = std::string("assets.vocab.") + name;
    const JsonValue& node = detail::member(&vocab, name, "assets.vocab");
    map = read_unit2id(&node, path);
    if (const JsonValue* flag = detail::find_member(&node, "lower"))
      lower = detail::as_bool(flag, path + ".lower");
  };
  lowered("word", encoder.word_vocab, encoder.word_lower);
  lowered("lemma", lemma_vocab, lemma_lower);
  encoder.char_vocab =
      read_unit2id(&detail::member(&vocab, "char", "assets.vocab"), "assets.vocab.char");
  upos_vocab = read_unit2id(&detail::member(&vocab, "upos", "assets.vocab"), "assets.vocab.upos");

  const JsonValue& xpos = detail::member(&vocab, "xpos", "assets.vocab");
  if (composite_xpos) {
    if (detail::as_bool(&detail::member(&xpos, "keyed", "assets.vocab.xpos"),
                        "assets.vocab.xpos.keyed"))
      throw DepparseModelError("keyed composite XPOS vocabularies are unsupported");
    xpos_separator = detail::as_string(&detail::member(&xpos, "sep", "assets.vocab.xpos"),
                                       "assets.vocab.xpos.sep");
    composite_xpos_vocabs = read_composite_xpos_unit2id(xpos, "assets.vocab.xpos");
  } else {
    xpos_vocab = read_unit2id(&xpos, "assets.vocab.xpos");
    if (const JsonValue* ignore = detail::find_member(&xpos, "ignore"))
      xpos_ignore = !detail::as_array(ignore, "assets.vocab.xpos.ignore").empty();
  }

  encoder.pretrain_vocab = read_unit2id(&detail::member(&assets, "pretrain_vocab", "assets"),
                                        "assets.pretrain_vocab");
  deprel_units =
      read_id2unit(&detail::member(&vocab, "deprel", "assets.vocab"), "assets.vocab.deprel");

  const JsonValue& feats = detail::member(&vocab, "feats", "assets.vocab");
  // The separator is read only once the features are known to be keyed.
  if (!detail::as_bool(&detail::member(&feats, "keyed", "assets.vocab.feats"),
                       "assets.vocab.feats.keyed") ||
      detail::as_string(&detail::member(&feats, "sep", "assets.vocab.feats"),
                        "assets.vocab.feats.sep") != "|")
    throw DepparseModelError(
        "the native depparse profile requires keyed, pipe-separated morphological features");
  feature_column_count =
      detail::as_object(&detail::member(&feats, "_id2unit", "assets.vocab.feats"),
                        "assets.vocab.feats._id2unit")
          .size();
}

const at::Tensor& DepparsePlan::Impl::tensor(std::string_view name) const {
  return find_tensor<DepparseModelError>(tensors, name, "missing depparse tensor: '");
}

void DepparsePlan::Impl::require_scorer(const std::string& prefix) const {
  for (const char* part : kScorerParts) tensor(prefix + part);
}

void DepparsePlan::Impl::validate_tensors() const {
  for (const char* name : {"word_emb.weight", "lemma_emb.weight", "upos_emb.weight",
                           "pretrained_emb.weight", "trans_pretrained.weight",
                           "parserlstm_h_init", "parserlstm_c_init"})
    tensor(name);
  require_scorer("unlabeled");
  require_scorer("deprel");
  if (composite_xpos) {
    for (std::size_t k = 0; k < composite_xpos_vocabs.size(); ++k)
      tensor(xpos_embedding_name(k));
  } else {
    tensor(xpos_embedding_name(std::nullopt));
  }
  if (!use_charlm) {
    for (const char* name :
         {"charmodel.char_emb.weight", "charmodel.char_attn.weight", "charmodel.charlstm_h_init",
          "charmodel.charlstm_c_init", "charmodel.charlstm.lstm.weight_ih_l0",
          "charmodel.charlstm.lstm.weight_hh_l0", "charmodel.charlstm.lstm.bias_ih_l0",
          "charmodel.charlstm.lstm.bias_hh_l0", "trans_char.weight"})
      tensor(name);
  }
  for (std::int64_t l = 0; l < num_layers; ++l) {
    lstm_parameters([this](const std::string& name) { return tensor(name); },
                    layer_prefix("lstm", l) + "lstm.", 1);
    for (const char* kind : {"highway", "gate"}) {
      tensor(layer_prefix(kind, l) + "weight");
      tensor(layer_prefix(kind, l) + "bias");
    }
  }
  if (linearization) require_scorer("linearization");
  if (distance) require_scorer("distance");
  for (std::uint64_t j = 0; j < feature_column_count; ++j)
    tensor("ufeats_emb." + std::to_string(j) + ".weight");

  // The rank is compared before any dimension is read, so that a tensor of the wrong rank fails
  // with the check's own message instead of an index error.
  const auto rows_are = [&](const char* name, std::int64_t rows) {
    const at::Tensor& t = tensor(name);
    return t.dim() == 2 && t.size(0) == rows;
  };
  const at::Tensor& input_weight = tensor("parserlstm.lstm.0.lstm.weight_ih_l0");
  const at::Tensor& relation_bias = tensor("deprel.scorer.W_bilin.bias");
  const std::optional<std::int64_t> width = input_width();
  if (!rows_are("word_emb.weight", count(encoder.word_vocab)) ||
      tensor("word_emb.weight").size(1) != word_emb_dim ||
      !rows_are("lemma_emb.weight", count(lemma_vocab)) ||
      tensor("lemma_emb.weight").size(1) != word_emb_dim ||
      !rows_are("upos_emb.weight", count(upos_vocab)) ||
      !rows_are("pretrained_emb.weight", count(encoder.pretrain_vocab)) || !width ||
      input_weight.dim() != 2 || input_weight.size(1) != *width || relation_bias.dim() != 1 ||
      relation_bias.size(0) != count(deprel_units) - 4)
    throw DepparseModelError(kDimensions);
  if (composite_xpos) {
    for (std::size_t k = 0; k < composite_xpos_vocabs.size(); ++k) {
      if (!rows_are(xpos_embedding_name(k).c_str(), count(composite_xpos_vocabs[k])))
        throw DepparseModelError(
            "composite XPOS embedding dimensions disagree with its vocabulary");
    }
  } else if (!rows_are("xpos_emb.weight", count(xpos_vocab))) {
    throw DepparseModelError("XPOS embedding dimensions disagree with its vocabulary");
  }
  if (!use_charlm && !rows_are("charmodel.char_emb.weight", count(encoder.char_vocab)))
    throw DepparseModelError("depparse character tensor dimensions disagree with its vocabulary");
}

std::optional<std::int64_t> DepparsePlan::Impl::input_width() const {
  const std::optional<std::int64_t> characters =
      use_charlm ? checked_add(encoder.forward_charlm->hidden_size(),
                               encoder.backward_charlm->hidden_size())
                 : std::optional(transformed_dim);
  const auto words = checked_mul(2, word_emb_dim);
  const auto tags = checked_mul(2, tag_emb_dim);
  if (!characters || !words || !tags) return std::nullopt;
  return checked_sum({transformed_dim, *words, *tags, *characters,
                      use_transformer ? encoder.transformer->hidden_size() : 0});
}

// Beyond the checks above, every shape that parsing relies on: libtorch's fused LSTM kernels
// take their parameters' sizes on trust (a short tensor would be read past its end in the
// mapping), and an inconsistent scorer would otherwise fail only when it first runs. Widths
// derived from the configuration are computed with overflow checks; a width that does not fit
// cannot match any tensor.
void DepparsePlan::Impl::check_run_shapes() const {
  const EncoderShapes check = shapes();
  const std::int64_t pretrained_width = check.dimension("pretrained_emb.weight", 2, 1);
  check.expect("trans_pretrained.weight", {transformed_dim, pretrained_width});
  check.expect("upos_emb.weight", {count(upos_vocab), tag_emb_dim});
  if (composite_xpos) {
    for (std::size_t k = 0; k < composite_xpos_vocabs.size(); ++k)
      check.expect(xpos_embedding_name(k), {count(composite_xpos_vocabs[k]), tag_emb_dim});
  } else {
    check.expect("xpos_emb.weight", {count(xpos_vocab), tag_emb_dim});
  }
  if (!use_charlm) check.expect_character_model(transformed_dim);
  check.expect_highway("parserlstm", num_layers, input_width(), hidden_dim);

  const auto both = checked_mul(2, hidden_dim);
  const auto expect_scorer = [&](const std::string& prefix, std::int64_t outputs) {
    const std::int64_t d = check.dimension(prefix + ".W1.weight", 2, 0);
    const auto d1 = checked_add(d, 1);
    check.expect(prefix + ".W1.weight", {d, both});
    check.expect(prefix + ".W1.bias", {d});
    check.expect(prefix + ".W2.weight", {d, both});
    check.expect(prefix + ".W2.bias", {d});
    check.expect(prefix + ".scorer.W_bilin.weight", {d1, d1, outputs});
    check.expect(prefix + ".scorer.W_bilin.bias", {outputs});
  };
  expect_scorer("unlabeled", 1);
  expect_scorer("deprel", count(deprel_units) - 4);
  if (linearization) expect_scorer("linearization", 1);
  if (distance) expect_scorer("distance", 1);
}

EncoderShapes DepparsePlan::Impl::shapes() const {
  return EncoderShapes([this](const std::string& name) -> const at::Tensor& { return tensor(name); },
                       [](const std::string& name) {
                         throw DepparseModelError("depparse tensor has an unexpected shape: '" +
                                                  name + "'");
                       });
}

DeepBiaffineWeights DepparsePlan::Impl::scorer_weights(const std::string& prefix) const {
  DeepBiaffineWeights weights{tensor(prefix + ".W1.weight"),
                              tensor(prefix + ".W1.bias"),
                              tensor(prefix + ".W2.weight"),
                              tensor(prefix + ".W2.bias"),
                              tensor(prefix + ".scorer.W_bilin.weight"),
                              tensor(prefix + ".scorer.W_bilin.bias")};
  weights.bilinear_by_output = weights.bilinear.permute({0, 2, 1}).contiguous();
  return weights;
}

void DepparsePlan::Impl::gather_weights() {
  encoder.word_embedding = tensor("word_emb.weight");
  encoder.pretrained_embedding = tensor("pretrained_emb.weight");
  encoder.pretrained_projection = RowLinear(tensor("trans_pretrained.weight"));
  if (!use_charlm) {
    const at::Tensor& embedding = tensor("charmodel.char_emb.weight");
    const at::Tensor& attention = tensor("charmodel.char_attn.weight");
    encoder.characters.emplace(
        CharacterModelWeights{embedding, attention, tensor("trans_char.weight")},
        shapes().recurrence("charmodel.charlstm.lstm.", tensor("charmodel.charlstm_h_init"),
                   tensor("charmodel.charlstm_c_init"),
                   LstmShape{embedding.size(1), attention.size(1), 1, 1}));
  }
  encoder.highway_layers =
      shapes().highway_layers("parserlstm", num_layers, *input_width(), hidden_dim);

  lemma_embedding = tensor("lemma_emb.weight");
  upos_embedding = tensor("upos_emb.weight");
  if (composite_xpos) {
    for (std::size_t k = 0; k < composite_xpos_vocabs.size(); ++k)
      xpos_embeddings.push_back(tensor(xpos_embedding_name(k)));
  } else {
    xpos_embeddings.push_back(tensor(xpos_embedding_name(std::nullopt)));
  }
  unlabeled_scorer = scorer_weights("unlabeled");
  deprel_scorer = scorer_weights("deprel");
  if (linearization) linearization_scorer = scorer_weights("linearization");
  if (distance) distance_scorer = scorer_weights("distance");
  const std::vector<std::string> class_names(deprel_units.begin() + 4, deprel_units.end());
  relation_groups = corvane::relation_groups(class_names);
}

}  // namespace corvane
