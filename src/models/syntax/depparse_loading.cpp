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
#include "models/syntax/tag_vocabularies.h"
#include "models/syntax/depparse_model.h"
#include "models/syntax/encoder_shapes.h"

namespace corvane {
namespace {

// The one message for every architecture gate in load_assets, so it does not say which
// configuration key failed.
constexpr const char* kArchitecture =
    "unsupported depparse architecture; the native profile requires word/lemma/POS/pretrain "
    "embeddings, one unidirectional character LSTM, a non-reversed GraphParser HighwayLSTM "
    "without recurrent dropout, and standard deep biaffine heads";
// Thrown by validate_tensors when an embedding's rows, the first LSTM layer's input width or the
// relation bias length disagree with the vocabularies or configuration.
constexpr const char* kDimensions =
    "depparse tensor dimensions disagree with bundled configuration or vocabularies";
// The six tensors each deep biaffine scorer has under its prefix, the same names scorer_weights
// reads; require_scorer only checks that each exists.
constexpr const char* kScorerParts[] = {".W1.weight", ".W1.bias", ".W2.weight", ".W2.bias",
                                        ".scorer.W_bilin.weight", ".scorer.W_bilin.bias"};

// Names of HighwayLSTM layer pieces: layer_prefix("gate", 2) gives "parserlstm.gate.2.".
std::string layer_prefix(std::string_view kind, std::int64_t layer) {
  return "parserlstm." + std::string(kind) + "." + std::to_string(layer) + ".";
}

// A composite XPOS column k has its own table "xpos_emb.k.weight"; a plain vocabulary has the
// single "xpos_emb.weight".
std::string xpos_embedding_name(std::optional<std::size_t> column) {
  return column ? "xpos_emb." + std::to_string(*column) + ".weight" : "xpos_emb.weight";
}

std::int64_t count(const auto& container) { return static_cast<std::int64_t>(container.size()); }

// Columns of a composite XPOS vocabulary from `_unit2id`, in the order of their numbers.
std::vector<UnitIdMap> read_composite_xpos_unit2id(const JsonCursor& node) {
  // A key that is not a number fails here, before order_columns checks contiguity; keys "1" and
  // "0" give the columns in the order 0, 1.
  std::vector<std::pair<std::uint64_t, UnitIdMap>> numbered;
  node.member("_unit2id").for_each_member([&](const std::string& key, const JsonCursor& column) {
    const auto number = parse_column_key(key);
    if (!number) throw DepparseModelError("composite XPOS component keys must be integers");
    numbered.emplace_back(*number, read_unit_ids(column));
  });
  return order_columns<DepparseModelError>(std::move(numbered));
}

}  // namespace

// Order matters: load_assets sets the flags, dimensions and vocabularies everything later reads;
// the language models and transformer are loaded before validate_tensors, since input_width reads
// their hidden sizes; gather_weights comes last, taking tensors whose presence and shapes both
// checks have matched.
DepparsePlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<DepparseModelError>(path, verify_checksums, "depparse",
                                                  "a depparse")) {
  const json::JsonValue parsed = bundle->parse_assets();
  const JsonCursor assets = assets_root(*bundle, parsed);
  load_assets(assets);

  // Every tensor of the bundle is viewed with no check per descriptor; names and shapes are
  // checked afterwards.
  tensors = view_bundle_tensors<DepparseModelError>(*bundle, [](const TensorDescriptor&) {});

  if (use_charlm) {
    encoder.load_language_models(bundle, assets, [] {
      throw DepparseModelError("depparse charLM directions disagree with their asset slots");
    });
    // The parser continues the backward rows that a model of the same language models left
    // for the words (its own lists start with a line feed, so no other rows are the same).
    encoder.backward_charlm->share_rows(RowUse::kContinue);
  }
  // Loaded only when the configuration names a non-null bert_model; its hidden size then widens
  // input_width.
  if (use_transformer) encoder.load_transformer(bundle, assets);

  validate_tensors();
  check_run_shapes();
  gather_weights();
}

void DepparsePlan::Impl::load_assets(const JsonCursor& assets) {
  const JsonCursor config = assets.member("config");
  // Missing dimensions read as 0 so that the positivity gate below rejects them; batch_size alone
  // has a default, 5000, used as the position limit of each encoding batch.
  word_emb_dim = read_config_int(config, "word_emb_dim", 0);
  tag_emb_dim = read_config_int(config, "tag_emb_dim", 0);
  transformed_dim = read_config_int(config, "transformed_dim", 0);
  char_emb_dim = read_config_int(config, "char_emb_dim", 0);
  char_hidden_dim = read_config_int(config, "char_hidden_dim", 0);
  hidden_dim = read_config_int(config, "hidden_dim", 0);
  num_layers = read_config_int(config, "num_layers", 0);
  batch_size = read_config_int(config, "batch_size", 5000);
  deep_biaff_hidden_dim = read_config_int(config, "deep_biaff_hidden_dim", 0);
  linearization = read_config_bool(config, "linearization", false);
  distance = read_config_bool(config, "distance", false);
  use_charlm = read_config_bool(config, "charlm", false);
  use_transformer = config.find_not_null("bert_model").has_value();

  // The architecture gate; each key is read at its turn.
  const auto gate = [](bool holds) {
    if (!holds) throw DepparseModelError(kArchitecture);
  };
  // Each default decides a missing key: a missing "char" or "pretrain" fails, while a missing
  // "char_bidirectional", "use_arc_embedding", "reversed" or "use_*" key passes.
  gate(read_config_bool(config, "char", false));
  gate(read_config_bool(config, "pretrain", false));
  gate(!read_config_bool(config, "char_bidirectional", false));
  gate(!read_config_bool(config, "use_arc_embedding", false));
  gate(!read_config_bool(config, "reversed", false));
  gate(read_config_bool(config, "use_upos", true));
  gate(read_config_bool(config, "use_xpos", true));
  gate(read_config_bool(config, "use_ufeats", true));
  // The character LSTM's settings are read and gated only when no language models replace it.
  if (!use_charlm) {
    gate(read_config_int(config, "char_num_layers", 0) == 1);
    gate(read_config_double(config, "char_rec_dropout", 0.0) == 0.0);  // NaN fails too
  }
  gate(read_config_double(config, "rec_dropout", 0.0) == 0.0);
  // Every dimension, batch_size included, must be positive; a configuration without hidden_dim
  // fails here.
  for (const std::int64_t value : {word_emb_dim, tag_emb_dim, transformed_dim, char_emb_dim,
                                   char_hidden_dim, hidden_dim, num_layers, batch_size,
                                   deep_biaff_hidden_dim})
    gate(value > 0);

  // The parser feeds the tag embedding a second time where a feature embedding would go, so only
  // bundles declaring that contract are accepted.
  if (assets.member("runtime_contract").member("depparse_ufeats_input").as_string() !=
      "duplicated_pos_emb")
    throw DepparseModelError(
        "unsupported depparse UFeats input contract; released Kestro 1.14 checkpoints require "
        "duplicated_pos_emb");

  const JsonCursor vocab = assets.member("vocab");
  // Decided from the xpos entry of _key2class; it selects which XPOS readings, tensors and checks
  // follow.
  composite_xpos =
      is_composite_xpos<DepparseModelError>(vocab.member("_key2class").member("xpos"));

  // Each word vocabulary comes with a lowercase flag; lemma_lower makes the parser lower each
  // lemma before looking it up.
  WordVocabulary words = read_word_vocabulary(vocab.member("word"));
  encoder.word_vocab = std::move(words.ids);
  encoder.word_lower = words.lower;
  WordVocabulary lemmas = read_word_vocabulary(vocab.member("lemma"));
  lemma_vocab = std::move(lemmas.ids);
  lemma_lower = lemmas.lower;
  // Read even with language models, though its size is checked against the character embedding
  // only without them.
  encoder.char_vocab = read_unit2id(vocab.member("char"));
  upos_vocab = read_unit2id(vocab.member("upos"));

  const JsonCursor xpos = vocab.member("xpos");
  // A composite vocabulary gives a separator and numbered columns, one embedding each; a plain one
  // gives one vocabulary and whether "_" maps to the empty id.
  if (composite_xpos) {
    require_unkeyed_composite_xpos<DepparseModelError>(xpos);
    xpos_separator = xpos.member("sep").as_string();
    composite_xpos_vocabs = read_composite_xpos_unit2id(xpos);
  } else {
    xpos_vocab = read_unit2id(xpos);
    xpos_ignore = ignores_xpos(xpos);
  }

  // The pretrained vocabulary sits at the top of the assets, not under vocab.
  encoder.pretrain_vocab = read_unit2id(assets.member("pretrain_vocab"));
  // The first four relation units are not scorer classes: the deprel scorer has
  // count(deprel_units) - 4 outputs and decoding adds 4 to a class to find its unit.
  deprel_units = read_id2unit(vocab.member("deprel"));

  const JsonCursor feats = vocab.member("feats");
  // The feature columns are only counted, so each can be checked to have an embedding table; the
  // parser's input uses the tag embedding in their place.
  if (!has_keyed_pipe_features(feats))
    throw DepparseModelError(
        "the native depparse profile requires keyed, pipe-separated morphological features");
  feature_column_count = feats.member("_id2unit").as_object().size();
}

// Every lookup of a required tensor goes through here, so a missing name throws with the name in
// the message.
const at::Tensor& DepparsePlan::Impl::tensor(std::string_view name) const {
  return find_tensor<DepparseModelError>(tensors, name, "missing depparse tensor: '");
}

// Looks each part up only for the throw a missing one raises.
void DepparsePlan::Impl::require_scorer(const std::string& prefix) const {
  for (const char* part : kScorerParts) tensor(prefix + part);
}

// Presence of every needed tensor is checked first, then the shapes tied to vocabularies and
// configuration, so the shape checks never meet a missing tensor.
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
  // Each HighwayLSTM layer has its LSTM parameters under "parserlstm.lstm.l.lstm." plus highway
  // and gate weights and biases.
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
  // Feature embeddings must be present although no weight is taken from them.
  for (std::uint64_t j = 0; j < feature_column_count; ++j)
    tensor("ufeats_emb." + std::to_string(j) + ".weight");

  // Only the row count is tied to the vocabulary here; widths are checked in check_run_shapes.
  const auto rows_are = [&](const std::string& name, std::int64_t rows) {
    return has_shape(tensor(name), {rows, any_size});
  };
  // For example, 40 relation units require a deprel bias of 36 entries, and the first LSTM layer
  // must take input_width() columns.
  if (!has_shape(tensor("word_emb.weight"), {count(encoder.word_vocab), word_emb_dim}) ||
      !has_shape(tensor("lemma_emb.weight"), {count(lemma_vocab), word_emb_dim}) ||
      !rows_are("upos_emb.weight", count(upos_vocab)) ||
      !rows_are("pretrained_emb.weight", count(encoder.pretrain_vocab)) ||
      !has_shape(tensor("parserlstm.lstm.0.lstm.weight_ih_l0"), {any_size, input_width()}) ||
      !has_shape(tensor("deprel.scorer.W_bilin.bias"), {count(deprel_units) - 4}))
    throw DepparseModelError(kDimensions);
  if (composite_xpos) {
    for (std::size_t k = 0; k < composite_xpos_vocabs.size(); ++k) {
      if (!rows_are(xpos_embedding_name(k), count(composite_xpos_vocabs[k])))
        throw DepparseModelError(
            "composite XPOS embedding dimensions disagree with its vocabulary");
    }
  } else if (!rows_are("xpos_emb.weight", count(xpos_vocab))) {
    throw DepparseModelError("XPOS embedding dimensions disagree with its vocabulary");
  }
  if (!use_charlm && !rows_are("charmodel.char_emb.weight", count(encoder.char_vocab)))
    throw DepparseModelError("depparse character tensor dimensions disagree with its vocabulary");
}

// The width of a parser input row, in embed_words' order: projected pretrained, word and lemma,
// the tag embedding twice, the character part, then the transformer's. With transformed_dim 125,
// word_emb_dim 75, tag_emb_dim 50 and the character LSTM: 125 + 150 + 100 + 125 = 500. Any
// overflow gives nothing.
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
  // The pretrained embedding's width is taken from its own tensor; the projection must then map it
  // to transformed_dim.
  const EncoderShapes check = shapes();
  const std::int64_t pretrained_width = check.dimension("pretrained_emb.weight", 2, 1);
  check.expect("trans_pretrained.weight", {transformed_dim, pretrained_width});
  // The UPOS table and every XPOS table must share tag_emb_dim, since embed_words adds their rows
  // together.
  check.expect("upos_emb.weight", {count(upos_vocab), tag_emb_dim});
  if (composite_xpos) {
    for (std::size_t k = 0; k < composite_xpos_vocabs.size(); ++k)
      check.expect(xpos_embedding_name(k), {count(composite_xpos_vocabs[k]), tag_emb_dim});
  } else {
    check.expect("xpos_emb.weight", {count(xpos_vocab), tag_emb_dim});
  }
  if (!use_charlm) check.expect_character_model(transformed_dim);
  check.expect_highway("parserlstm", num_layers, input_width(), hidden_dim);

  // Scorers read the bidirectional output, two hidden_dim halves side by side.
  const auto both = checked_mul(2, hidden_dim);
  const auto expect_scorer = [&](const std::string& prefix, std::int64_t outputs) {
    // d is read from W1 itself; the bilinear weight adds a ones column on each side, so d = 400
    // gives [401, 401, outputs].
    const std::int64_t d = check.dimension(prefix + ".W1.weight", 2, 0);
    const auto d1 = checked_add(d, 1);
    check.expect(prefix + ".W1.weight", {d, both});
    check.expect(prefix + ".W1.bias", {d});
    check.expect(prefix + ".W2.weight", {d, both});
    check.expect(prefix + ".W2.bias", {d});
    check.expect(prefix + ".scorer.W_bilin.weight", {d1, d1, outputs});
    check.expect(prefix + ".scorer.W_bilin.bias", {outputs});
  };
  // The arc scorer gives one score per word pair; the relation scorer gives one per relation
  // class.
  expect_scorer("unlabeled", 1);
  expect_scorer("deprel", count(deprel_units) - 4);
  if (linearization) expect_scorer("linearization", 1);
  if (distance) expect_scorer("distance", 1);
}

EncoderShapes DepparsePlan::Impl::shapes() const {
  return plan_shapes<DepparseModelError, EncoderShapes>(
      *this, "depparse tensor has an unexpected shape: '");
}

DeepBiaffineWeights DepparsePlan::Impl::scorer_weights(const std::string& prefix) const {
  DeepBiaffineWeights weights{tensor(prefix + ".W1.weight"),
                              tensor(prefix + ".W1.bias"),
                              tensor(prefix + ".W2.weight"),
                              tensor(prefix + ".W2.bias"),
                              tensor(prefix + ".scorer.W_bilin.weight"),
                              tensor(prefix + ".scorer.W_bilin.bias")};
  // Permuting [d + 1, d + 1, outputs] to [d + 1, outputs, d + 1] makes each pair of left index and
  // output a contiguous row over the right index.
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
    // The character LSTM has the embedding's width as inputs and the attention's width as units.
    encoder.characters.emplace(
        CharacterModelWeights{embedding, attention, tensor("trans_char.weight")},
        shapes().recurrence("charmodel.charlstm.lstm.", tensor("charmodel.charlstm_h_init"),
                   tensor("charmodel.charlstm_c_init"),
                   LstmShape{embedding.size(1), attention.size(1), 1, 1}));
  }
  // input_width() has been matched against the first layer's weight by this point, so it holds a
  // value.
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
  // Relation classes skip the first four units, so class k names deprel_units[k + 4]; the groups
  // built from these names serve relation assignment when decoding.
  const std::vector<std::string> class_names(deprel_units.begin() + 4, deprel_units.end());
  relation_groups = corvane::relation_groups(class_names);
}

}  // namespace corvane
