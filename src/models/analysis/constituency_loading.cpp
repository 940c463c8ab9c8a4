// Loading a "constituency" bundle: one accepted architecture (in-order transitions, max
// composition, LSTM stacks, ReLU output layers), its vocabularies and transition table, and
// every tensor that the parse reads, with the sizes that libtorch would otherwise take on trust.
#include <algorithm>
#include <string>
#include <string_view>

#include <ATen/ops/zeros.h>

#include "core/errors.h"
#include "core/json.h"
#include "models/analysis/constituency_model.h"
#include "models/shared/char_lm.h"
#include "models/shared/checked_size.h"
#include "models/shared/model_assets.h"
#include "models/shared/encoder_assets.h"
#include "models/shared/transformer_asset.h"

namespace corvane {
namespace {

constexpr const char* kUnsupportedArchitecture =
    "unsupported constituency architecture; the native profile requires IN_ORDER/MAX/LSTM with "
    "ReLU, one tree layer, ordinary output layers, and no parser attention or PEFT";

// Bounds on the sizes that set tensor sizes, far above any trained parser's, so that a hostile
// bundle fails with a clear error instead of an enormous allocation.
constexpr std::int64_t kMaxWidth = 1 << 16;
constexpr std::int64_t kMaxLayers = 64;

void check_range(std::int64_t value, std::int64_t high, std::string_view key) {
  if (value > high)
    throw ConstituencyModelError("constituency configuration value is out of range: " +
                                 std::string(key));
}

// Entry i gets id i + 2 (0 and 1 stay padding and unknown). A repeated entry is refused: its
// later position would give an id beyond the rows that the embedding table is checked to have.
UnitIdMap numbered_vocabulary(const std::vector<std::string>& units, std::string_view what) {
  UnitIdMap vocabulary;
  vocabulary.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!vocabulary.emplace(units[i], static_cast<std::int64_t>(i) + 2).second)
      throw ConstituencyModelError("constituency " + std::string(what) + " vocabulary repeats '" +
                                   units[i] + "'");
  }
  return vocabulary;
}

}  // namespace

ConstituencyPlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<ConstituencyModelError>(path, verify_checksums, "constituency",
                                                      "a constituency")) {
  const json::JsonValue parsed = bundle->parse_assets();
  const JsonCursor assets = assets_root(*bundle, parsed);
  load_assets(assets);
  tensors = view_bundle_tensors<ConstituencyModelError>(*bundle, [](const TensorDescriptor&) {});
  load_encoders(assets);
  validate_tensors();

  // Sizes that set allocations are bounded only now, so that every other fault of a bundle is
  // reported as it would be without these bounds.
  check_range(hidden_size, kMaxWidth, "hidden_size");
  check_range(transition_hidden_size, kMaxWidth, "transition_hidden_size");
  check_range(num_lstm_layers, kMaxLayers, "num_lstm_layers");
  check_range(num_output_layers, kMaxLayers, "num_output_layers");

  build_output_layers();
  build_lstms();
  // The language models read a sentence's words as the other models of a pipeline do.
  for (const CharLMPtr* model : {&forward_charlm, &backward_charlm})
    if (*model) (*model)->share_rows(RowUse::kRead);
}

void ConstituencyPlan::Impl::load_assets(const JsonCursor& assets) {
  const JsonCursor config = assets.member("config");

  // Architecture gate: each key is read only when the ones before it passed.
  const auto require_string = [&](std::string_view key, std::string_view expected) {
    if (read_config_string(config, key) != expected)
      throw ConstituencyModelError(kUnsupportedArchitecture);
  };
  require_string("transition_scheme", "IN_ORDER");
  require_string("constituency_composition", "MAX");
  require_string("transition_stack", "LSTM");
  require_string("constituent_stack", "LSTM");
  require_string("nonlinearity", "relu");
  if (read_config_int(config, "num_tree_lstm_layers", 0) != 1 ||
      read_config_int(config, "maxout_k", 0) != 0 ||
      read_config_int(config, "pattn_num_layers", 0) != 0 ||
      read_config_bool(config, "use_rattn", false) || read_config_bool(config, "use_peft", false))
    throw ConstituencyModelError(kUnsupportedArchitecture);

  const std::string boundaries = read_config_string(config, "sentence_boundary_vectors");
  if (boundaries == "EVERYTHING")
    sentence_boundaries = true;
  else if (boundaries != "NONE")
    throw ConstituencyModelError("unsupported constituency sentence boundary profile: '" +
                                 boundaries + "'");

  hidden_size = read_config_int(config, "hidden_size", 0);
  transition_hidden_size = read_config_int(config, "transition_hidden_size", 0);
  tag_embedding_dim = read_config_int(config, "tag_embedding_dim", 0);
  transition_embedding_dim = read_config_int(config, "transition_embedding_dim", 0);
  delta_embedding_dim = read_config_int(config, "delta_embedding_dim", 0);
  num_lstm_layers = read_config_int(config, "num_lstm_layers", 0);
  num_output_layers = read_config_int(config, "num_output_layers", 0);
  if (hidden_size < 1 || transition_hidden_size < 1 || transition_embedding_dim < 1 ||
      delta_embedding_dim < 1 || num_lstm_layers < 1 || num_output_layers < 1 ||
      tag_embedding_dim < 0)
    throw ConstituencyModelError("constituency model dimensions must be positive");

  const std::string& tag_source =
      assets.member("runtime_contract").member("tag_source").as_string();
  if (tag_source == "xpos")
    uses_xpos = true;
  else if (tag_source != "upos")
    throw ConstituencyModelError("unsupported constituency tag source: '" + tag_source + "'");

  unary_limit = assets.member("unary_limit").as_integer();
  if (unary_limit < 0) throw ConstituencyModelError("constituency unary limit cannot be negative");

  // An element of a list that is no string is named "root_labels[]" (and "labels[]",
  // "delta_words[]", "tags[]" below), without its index.
  assets.member("root_labels")
      .for_each_element([&](const JsonCursor& label) { root_labels.insert(label.as_string()); },
                        ContextStep::brackets);
  if (root_labels.empty()) throw ConstituencyModelError("constituency model has no root labels");

  read_transitions(assets.member("transitions"));

  delta_vocab =
      numbered_vocabulary(assets.member("delta_words").strings(ContextStep::brackets), "delta");
  tag_vocab = numbered_vocabulary(assets.member("tags").strings(ContextStep::brackets), "tag");

  WordVocabulary pretrain = read_word_vocabulary(assets.member("pretrain_vocab"));
  pretrain_vocab = std::move(pretrain.ids);
  lower = pretrain.lower;
  if (!has_padding_and_unknown_ids(pretrain_vocab))
    throw ConstituencyModelError("constituency pretrain vocabulary has invalid PAD/UNK ids");
}

void ConstituencyPlan::Impl::read_transitions(const JsonCursor& table) {
  transitions.reserve(table.as_array().size());
  table.for_each_element([&](const JsonCursor& row) {
    const std::string& kind = row.member("kind").as_string();
    ConstituencyTransition transition;
    if (kind == "shift") {
      transition.kind = TransitionKind::kShift;
      has_shift = true;
    } else if (kind == "close") {
      transition.kind = TransitionKind::kClose;
      has_close = true;
    } else if (kind == "open") {
      transition.kind = TransitionKind::kOpen;
      transition.open_index = row.member("open_index").as_integer();
      // Labels name the constituents of parsed trees.
      transition.labels = read_utf8_strings<ConstituencyModelError>(
          row.member("labels"), "a constituent label", ContextStep::brackets);
      if (transition.labels.empty() || transition.open_index < 0)
        throw ConstituencyModelError("constituency Open transition is incomplete");
      transition.opens_root = root_labels.contains(transition.labels.front());
    } else {
      throw ConstituencyModelError("unknown constituency transition kind: '" + kind + "'");
    }
    transitions.push_back(std::move(transition));
  });
  if (transitions.empty() || !has_shift || !has_close)
    throw ConstituencyModelError("constituency transition table is incomplete");
}

void ConstituencyPlan::Impl::load_encoders(const JsonCursor& assets) {
  const bool forward = tensors.contains(std::string_view("forward_charlm.char_emb.weight"));
  const bool backward = tensors.contains(std::string_view("backward_charlm.char_emb.weight"));
  if (forward || backward) {
    const auto charlm = assets.find("charlm");
    if (!charlm) throw ConstituencyModelError("constituency charLM tensors have no assets");
    if (forward)
      forward_charlm = load_char_lm(bundle, *charlm, "forward", "forward_charlm.", [] {
        throw ConstituencyModelError("constituency forward charLM has the wrong direction");
      });
    if (backward)
      backward_charlm = load_char_lm(bundle, *charlm, "backward", "backward_charlm.", [] {
        throw ConstituencyModelError("constituency backward charLM has the wrong direction");
      });
  }
  if (assets.member("config").find_not_null("bert_model"))
    transformer = load_transformer(bundle, assets);
}

void ConstituencyPlan::Impl::build_output_layers() {
  for (std::int64_t i = 0; i < num_output_layers; ++i) {
    const std::string layer = "output_layers." + std::to_string(i);
    output_layers.emplace_back(tensor(layer + ".weight"), tensor(layer + ".bias"));
  }
  // The output layers lead from the scoring input (the next word, both stack tops) to the
  // scores, each bias as long as its layer's output. How many scores the last layer gives is
  // checked where they are read.
  std::int64_t scoring_width = 2 * hidden_size + transition_hidden_size;
  for (const auto& [weight, bias] : output_layers) {
    if (!has_shape(weight, {any_size, scoring_width}) || !has_shape(bias, {weight.size(0)}))
      throw ConstituencyModelError("constituency output layers disagree with the model dimensions");
    scoring_width = weight.size(0);
  }
}

// libtorch's fused LSTM reads its parameters and inputs by the sizes it is given, not by the
// sizes of the tensors: a short tensor would be read past its end, into other tensors or past
// the mapping. Every size an LSTM reads is therefore checked against the widths of what feeds
// it (the embedding tables, the character models, the transformer).
void ConstituencyPlan::Impl::build_lstms() {
  const auto make_lstm = [&](std::string_view prefix, bool bidirectional, std::int64_t hidden) {
    ParserLstm lstm;
    lstm.parameters = lstm_weights(prefix, bidirectional);
    lstm.hidden = hidden;
    lstm.bidirectional = bidirectional;
    const std::int64_t layers = num_lstm_layers * (bidirectional ? 2 : 1);
    lstm.h0 = at::zeros({layers, 1, hidden}, tensor("embedding.weight").options());
    lstm.c0 = at::zeros({layers, 1, hidden}, tensor("embedding.weight").options());
    return lstm;
  };
  word_lstm = make_lstm("word_lstm.", true, hidden_size);
  transition_lstm = make_lstm("transition_stack.lstm.", false, transition_hidden_size);
  constituent_lstm = make_lstm("constituent_stack.lstm.", false, hidden_size);

  word_input_size = tensor("embedding.weight").size(1) + tensor("delta_embedding.weight").size(1);
  if (tag_embedding_dim > 0) word_input_size += tensor("tag_embedding.weight").size(1);
  if (forward_charlm) word_input_size += forward_charlm->hidden_size();
  if (backward_charlm) word_input_size += backward_charlm->hidden_size();
  // The boundary rows join the words before the transformer's columns do.
  const std::int64_t boundary_size = word_input_size;
  if (transformer) word_input_size += transformer->hidden_size();
  const std::int64_t transition_input = tensor("transition_embedding.weight").size(1);
  if (!lstm_params_match(word_lstm.parameters, word_input_size, hidden_size, num_lstm_layers, 2) ||
      !lstm_params_match(transition_lstm.parameters, transition_input, transition_hidden_size,
                         num_lstm_layers, 1) ||
      !lstm_params_match(constituent_lstm.parameters, hidden_size, hidden_size, num_lstm_layers, 1))
    throw ConstituencyModelError("constituency LSTM tensors disagree with the model dimensions");
  const auto build_stack = [](ParserLstm& lstm, std::int64_t input, std::int64_t layers) {
    const auto floating = [](const at::Tensor& t) { return at::isFloatingType(t.scalar_type()); };
    if (!std::all_of(lstm.parameters.begin(), lstm.parameters.end(), floating)) return;
    lstm.stack = std::make_shared<const LstmStack>(
        lstm.parameters,
        LstmShape{input, lstm.hidden, layers, lstm.bidirectional ? 2 : 1},
        reject_with<ConstituencyModelError>(
            "constituency LSTM tensors disagree with the model dimensions"));
  };
  build_stack(word_lstm, word_input_size, num_lstm_layers);
  build_stack(transition_lstm, transition_input, num_lstm_layers);
  build_stack(constituent_lstm, hidden_size, num_lstm_layers);
  word_to_constituent =
      RowLinear(tensor("word_to_constituent.weight"), tensor("word_to_constituent.bias"));
  if (sentence_boundaries &&
      (tensor("word_start_embedding").numel() != boundary_size ||
       tensor("word_end_embedding").numel() != boundary_size ||
       tensor("transition_stack.start_embedding").numel() != transition_input ||
       tensor("constituent_stack.start_embedding").numel() != hidden_size))
    throw ConstituencyModelError(
        "constituency boundary embeddings disagree with the model dimensions");
}

ConstituencyPlan::Impl::~Impl() = default;

const at::Tensor& ConstituencyPlan::Impl::tensor(std::string_view name) const {
  return find_tensor<ConstituencyModelError>(tensors, name, "missing constituency tensor: '");
}

std::vector<at::Tensor> ConstituencyPlan::Impl::lstm_weights(std::string_view prefix,
                                                             bool bidirectional) const {
  std::vector<at::Tensor> weights;
  weights.reserve(static_cast<std::size_t>((bidirectional ? 8 : 4) * num_lstm_layers));
  for (std::int64_t k = 0; k < num_lstm_layers; ++k) {
    for (const char* suffix : {"", "_reverse"}) {
      if (*suffix != '\0' && !bidirectional) break;
      for (const char* kind : {"weight_ih_l", "weight_hh_l", "bias_ih_l", "bias_hh_l"})
        weights.push_back(tensor(std::string(prefix) + kind + std::to_string(k) + suffix));
    }
  }
  return weights;
}

void ConstituencyPlan::Impl::validate_tensors() const {
  // Presence, in a fixed order.
  for (const char* name : {"embedding.weight", "delta_embedding.weight"}) tensor(name);
  if (tag_embedding_dim > 0) tensor("tag_embedding.weight");
  for (const char* name : {"word_to_constituent.weight", "word_to_constituent.bias",
                           "transition_embedding.weight", "dummy_embedding.weight",
                           "reduce_linear.weight", "reduce_linear.bias"})
    tensor(name);
  if (sentence_boundaries) {
    for (const char* name : {"word_start_embedding", "word_end_embedding",
                             "transition_stack.start_embedding", "constituent_stack.start_embedding"})
      tensor(name);
  }
  for (std::int64_t k = 0; k < num_lstm_layers; ++k) {
    const std::string layer = std::to_string(k);
    for (const char* suffix : {"", "_reverse"})
      for (const char* kind : {"weight_ih_l", "weight_hh_l", "bias_ih_l", "bias_hh_l"})
        tensor("word_lstm." + std::string(kind) + layer + suffix);
    for (const char* prefix : {"transition_stack.lstm.", "constituent_stack.lstm."})
      for (const char* kind : {"weight_ih_l", "weight_hh_l", "bias_ih_l", "bias_hh_l"})
        tensor(std::string(prefix) + kind + layer);
  }
  for (std::int64_t i = 0; i < num_output_layers; ++i) {
    tensor("output_layers." + std::to_string(i) + ".weight");
    tensor("output_layers." + std::to_string(i) + ".bias");
  }

  // Rows of the embedding tables against the vocabularies. A table that is not a matrix fails
  // here too, before any operation reads it.
  const auto rows_are = [this](std::string_view name, std::size_t rows) {
    return has_shape(tensor(name), {static_cast<std::int64_t>(rows), any_size});
  };
  if (!rows_are("embedding.weight", pretrain_vocab.size()) ||
      !rows_are("delta_embedding.weight", delta_vocab.size() + 2) ||
      (tag_embedding_dim > 0 && !rows_are("tag_embedding.weight", tag_vocab.size() + 2)) ||
      !rows_are("transition_embedding.weight", transitions.size()))
    throw ConstituencyModelError("constituency vocabularies disagree with embedding rows");

  // Besides the rows, the widths the parse multiplies by: libtorch would broadcast a bias of
  // one value over every row instead of refusing it.
  if (!has_shape(tensor("dummy_embedding.weight"), {any_size, hidden_size}) ||
      !has_shape(tensor("word_to_constituent.weight"),
                 {hidden_size, checked_mul(2, hidden_size)}) ||
      !has_shape(tensor("reduce_linear.weight"), {hidden_size, hidden_size}) ||
      !has_shape(tensor("word_to_constituent.bias"), {hidden_size}) ||
      !has_shape(tensor("reduce_linear.bias"), {hidden_size}))
    throw ConstituencyModelError("constituency hidden dimensions disagree");
}

}  // namespace corvane
