// Loading an "ner" bundle: the configuration gates that admit the one architecture the tagger
// implements, the vocabularies and the numbered tag columns, the optional character language
// models and transformer, and the presence and shape of every tensor the tagger reads.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "models/analysis/ner_model.h"
#include "models/shared/char_lm.h"
#include "models/shared/checked_size.h"
#include "models/shared/model_assets.h"
#include "models/shared/encoder_assets.h"

namespace corvane {

namespace {

constexpr const char* kUnsupportedArchitecture =
    "unsupported NER architecture; the native profile requires static and delta word "
    "embeddings, a bidirectional character LSTM without recurrent dropout, and a standard "
    "bidirectional tagger LSTM";
constexpr const char* kEmbeddingMismatch =
    "NER embedding dimensions disagree with bundled vocabularies";
constexpr const char* kCharEmbeddingMismatch =
    "NER character embedding dimensions disagree with its vocabulary";
constexpr const char* kInputMismatch = "NER tagger input size disagrees with its embedding profile";
constexpr const char* kClassifierMismatch =
    "NER classifier dimensions disagree with tag vocabulary";
constexpr const char* kCharLstmMismatch =
    "NER character LSTM tensors disagree with its configuration";
constexpr const char* kTaggerLstmMismatch =
    "NER tagger LSTM tensors disagree with its configuration";

// No trained tagger comes near these widths; larger values could only come from a broken
// bundle, and bounding them keeps every width computed from them (4 × hidden, 2 × hidden plus
// a tag count) far from overflow.
constexpr std::int64_t kMaxWidth = std::int64_t{1} << 24;

// The tag sets of a composite vocabulary: `_id2unit` is an object whose member names number
// the columns 0 .. count - 1 in decimal.
std::vector<std::vector<std::string>> read_tag_columns(const JsonCursor& vocab) {
  const JsonCursor members = vocab.member("tag").member("_id2unit");
  const std::size_t count = members.as_object().size();
  std::vector<std::vector<std::string>> columns(count);
  // Which numbers have been given: a column may hold no tags, and "0" and "00" name one column.
  std::vector<bool> assigned(count, false);
  members.for_each_member([&](const std::string& name, const JsonCursor& tags) {
    // strtoull's reading: leading white space and a sign are accepted, and a minus sign wraps
    // around to a number far beyond the columns. A name with a NUL byte inside is read to its
    // end, not to the NUL.
    const char* begin = name.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE)
      throw NERModelError("NER tag vocabulary column is not numeric: '" + name + "'");
    if (end != begin + name.size() || number >= count || assigned[number])
      throw NERModelError("NER tag vocabulary columns are not contiguous");
    assigned[number] = true;
    // Tags label the entities of documents. A tag that is no string is named "<column>[]",
    // without its index.
    columns[number] = read_utf8_strings<NERModelError>(tags, "a tag", ContextStep::brackets);
  });
  return columns;
}

// The tensor in float32: the view itself when it already is, a converted copy otherwise.
at::Tensor float32(const at::Tensor& tensor) {
  return tensor.scalar_type() == at::kFloat ? tensor : tensor.to(at::kFloat).contiguous();
}

std::vector<at::Tensor> float32(const std::vector<at::Tensor>& tensors) {
  std::vector<at::Tensor> converted;
  converted.reserve(tensors.size());
  for (const at::Tensor& tensor : tensors) converted.push_back(float32(tensor));
  return converted;
}

// Every id of the vocabulary names a row of a table of `rows` rows, and the table has the rows
// 0 and 1 that lookups use for unknown units.
bool ids_fit(const UnitIdMap& vocab, std::int64_t rows) {
  if (rows < 2) return false;
  for (const auto& [unit, id] : vocab)
    if (id < 0 || id >= rows) return false;
  return true;
}

}  // namespace

NERPlan::Impl::Impl(std::filesystem::path path, bool verify_checksums)
    : bundle(open_plan_bundle<NERModelError>(path, verify_checksums, "ner", "an NER")) {
  const json::JsonValue parsed = bundle->parse_assets();
  const JsonCursor assets = assets_root(*bundle, parsed);
  load_assets(assets);
  tensors = view_bundle_tensors<NERModelError>(*bundle, [](const TensorDescriptor&) {});
  load_encoders(assets);
  validate_tensors();
  check_run_shapes();
  input_width = tagger_input_width();
  build_network();
  // The language models read the tokens as the other models of a pipeline read the words (the
  // same lists where no token splits), unless the recognizer lower-cases them first.
  if (charlm && !char_lowercase) {
    forward_charlm->share_rows(RowUse::kRead);
    backward_charlm->share_rows(RowUse::kRead);
  }
}

void NERPlan::Impl::load_assets(const JsonCursor& assets) {
  const JsonCursor config = assets.member("config");
  word_emb_dim = read_config_int(config, "word_emb_dim", 0);
  char_emb_dim = read_config_int(config, "char_emb_dim", 0);
  char_hidden_dim = read_config_int(config, "char_hidden_dim", 0);
  char_num_layers = read_config_int(config, "char_num_layers", 0);
  hidden_dim = read_config_int(config, "hidden_dim", 0);
  num_layers = read_config_int(config, "num_layers", 0);
  predict_tagset = read_config_int(config, "predict_tagset", 0);
  lowercase = read_config_bool(config, "lowercase", true);
  char_lowercase = read_config_bool(config, "char_lowercase", false);
  input_transform = read_config_bool(config, "input_transform", false);
  connect_output_layers = read_config_bool(config, "connect_output_layers", false);
  charlm = read_config_bool(config, "charlm", false);
  const bool char_features = read_config_bool(config, "char", false);

  if (!char_features || word_emb_dim <= 0 || char_emb_dim <= 0 || char_hidden_dim <= 0 ||
      char_num_layers <= 0 || hidden_dim <= 0 || num_layers <= 0)
    throw NERModelError(kUnsupportedArchitecture);
  // NaN is unequal to 0 and refused with every other value.
  if (!(read_config_double(config, "char_rec_dropout", 0.0) == 0.0))
    throw NERModelError(kUnsupportedArchitecture);

  has_transformer = config.find_not_null("bert_model").has_value();
  if (const auto scheme = config.find_not_null("scheme"); scheme && scheme->as_string() != "bioes")
    throw NERModelError("the native NER profile requires BIOES tags");

  const JsonCursor vocab = assets.member("vocab");
  const JsonCursor key2class = vocab.member("_key2class");
  const std::pair<const char*, const char*> layout[] = {{"char", "CharVocab"},
                                                        {"word", "PretrainedWordVocab"},
                                                        {"delta", "WordVocab"},
                                                        {"tag", "CompositeVocab"}};
  std::vector<std::string> classes;
  // A class that is no string names no place.
  for (const auto& [key, expected] : layout)
    classes.push_back(key2class.member(key).unlocated().as_string());
  for (std::size_t i = 0; i < classes.size(); ++i)
    if (classes[i] != layout[i].second) throw NERModelError("unsupported NER vocabulary layout");

  // The lower flags are read once all three vocabularies are.
  const JsonCursor word_node = vocab.member("word");
  word_vocab = read_unit2id(word_node);
  const JsonCursor delta_node = vocab.member("delta");
  delta_vocab = read_unit2id(delta_node);
  char_vocab = read_unit2id(vocab.member("char"));
  word_lower = read_lower_flag(word_node);
  delta_lower = read_lower_flag(delta_node);

  tag_columns = read_tag_columns(vocab);
  if (predict_tagset < 0 || static_cast<std::uint64_t>(predict_tagset) >= tag_columns.size())
    throw NERModelError("NER predict_tagset is out of range");
}

void NERPlan::Impl::load_encoders(const JsonCursor& assets) {
  if (charlm) {
    CharLMPair models = load_char_lm_pair(
        bundle, assets.member("charlm"), "charmodel_forward.", "charmodel_backward.",
        [] { throw NERModelError("NER charLM directions disagree with their asset slots"); });
    forward_charlm = std::move(models.forward);
    backward_charlm = std::move(models.backward);
  }
  if (has_transformer) transformer = load_transformer(bundle, assets);
}

void NERPlan::Impl::build_network() {
  if (!charlm) {
    // The stack checks every parameter's rank and shape against the configuration. It takes
    // floating weights only; the conversion lets weights stored in any element type run, like
    // every other weight of the tagger.
    char_lstm = {std::make_unique<const LstmStack>(
                     float32(char_lstm_weights()),
                     LstmShape{char_emb_dim, char_hidden_dim, char_num_layers, 2},
                     reject_with<NERModelError>(kCharLstmMismatch)),
                 float32(tensor("charmodel.charlstm_h_init")),
                 float32(tensor("charmodel.charlstm_c_init"))};
    char_embedding = float32(tensor("charmodel.char_emb.weight"));
  }
  tagger_lstm = {std::make_unique<const LstmStack>(
                     float32(tagger_lstm_weights()),
                     LstmShape{input_width, hidden_dim, num_layers, 2},
                     reject_with<NERModelError>(kTaggerLstmMismatch)),
                 float32(tensor("taggerlstm_h_init")), float32(tensor("taggerlstm_c_init"))};
  for (std::size_t k = 0; k < tag_columns.size(); ++k) {
    const std::string column = std::to_string(k);
    heads.push_back({float32(tensor("tag_clfs." + column + ".weight")),
                     float32(tensor("tag_clfs." + column + ".bias")),
                     float32(tensor("crits." + column + "._transitions")).contiguous()});
  }
  word_embedding = float32(tensor("word_emb.weight"));
  delta_embedding = float32(tensor("delta_emb.weight"));
  if (input_transform) {
    transform = RowLinear(tensor("input_transform.weight"), tensor("input_transform.bias"));
  }
}

const at::Tensor& NERPlan::Impl::tensor(std::string_view name) const {
  return find_tensor<NERModelError>(tensors, name, "missing NER tensor: '");
}

std::vector<at::Tensor> NERPlan::Impl::char_lstm_weights() const {
  return lstm_parameters([this](const std::string& name) { return tensor(name); },
                         "charmodel.charlstm.lstm.", char_num_layers);
}

std::vector<at::Tensor> NERPlan::Impl::tagger_lstm_weights() const {
  return lstm_parameters([this](const std::string& name) { return tensor(name); },
                         "taggerlstm.lstm.", num_layers);
}

std::int64_t NERPlan::Impl::tagger_input_width() const {
  const std::int64_t transformer_width = has_transformer ? transformer->hidden_size() : 0;
  const auto width =
      charlm ? checked_sum({word_emb_dim, transformer_width, forward_charlm->hidden_size(),
                            backward_charlm->hidden_size()})
             : checked_sum({word_emb_dim, transformer_width, char_hidden_dim, char_hidden_dim});
  return width.value_or(-1);
}

void NERPlan::Impl::validate_tensors() const {
  for (const char* name : {"word_emb.weight", "delta_emb.weight", "taggerlstm_h_init",
                           "taggerlstm_c_init"})
    tensor(name);
  auto require_lstm = [this](const std::string& prefix, std::int64_t layers) {
    for (std::int64_t k = 0; k < layers; ++k)
      for (const char* suffix : {"", "_reverse"})
        for (const char* kind : {"weight_ih_l", "weight_hh_l", "bias_ih_l", "bias_hh_l"})
          tensor(prefix + kind + std::to_string(k) + suffix);
  };
  if (!charlm) {
    for (const char* name : {"charmodel.char_emb.weight", "charmodel.charlstm_h_init",
                             "charmodel.charlstm_c_init"})
      tensor(name);
    require_lstm("charmodel.charlstm.lstm.", char_num_layers);
  }
  require_lstm("taggerlstm.lstm.", num_layers);
  if (input_transform) {
    tensor("input_transform.weight");
    tensor("input_transform.bias");
  }
  const std::size_t columns = tag_columns.size();
  for (std::size_t k = 0; k < columns; ++k) {
    const std::string column = std::to_string(k);
    tensor("tag_clfs." + column + ".weight");
    tensor("tag_clfs." + column + ".bias");
    tensor("crits." + column + "._transitions");
  }

  // Every rank is compared before a dimension is read.
  const auto word_rows = static_cast<std::int64_t>(word_vocab.size());
  const auto delta_rows = static_cast<std::int64_t>(delta_vocab.size());
  if (!has_shape(tensor("word_emb.weight"), {word_rows, word_emb_dim}) ||
      !has_shape(tensor("delta_emb.weight"), {delta_rows, word_emb_dim}))
    throw NERModelError(kEmbeddingMismatch);
  if (!charlm && !has_shape(tensor("charmodel.char_emb.weight"),
                            {static_cast<std::int64_t>(char_vocab.size()), char_emb_dim}))
    throw NERModelError(kCharEmbeddingMismatch);

  const std::int64_t m = tagger_input_width();
  if (m < 0) throw NERModelError(kInputMismatch);
  if (input_transform) {
    const at::Tensor& bias = tensor("input_transform.bias");
    if (!has_shape(tensor("input_transform.weight"), {m, m}) || bias.dim() < 1 ||
        bias.size(0) != m)
      throw NERModelError(kInputMismatch);
  }
  const at::Tensor& first_input = tensor("taggerlstm.lstm.weight_ih_l0");
  if (first_input.dim() < 2 || first_input.size(1) != m) throw NERModelError(kInputMismatch);

  for (std::size_t k = 0; k < columns; ++k) {
    const std::string column = std::to_string(k);
    const auto tags = static_cast<std::int64_t>(tag_columns[k].size());
    const at::Tensor& weight = tensor("tag_clfs." + column + ".weight");
    const at::Tensor& bias = tensor("tag_clfs." + column + ".bias");
    if (weight.dim() < 1 || weight.size(0) != tags || bias.dim() < 1 || bias.size(0) != tags ||
        !has_shape(tensor("crits." + column + "._transitions"), {tags, tags}))
      throw NERModelError(kClassifierMismatch);
  }

}

// The checks of validate_tensors leave shapes that the LSTM kernels take on trust (reading past
// a short view of the mapped file), and vocabulary ids that would index outside their tables on
// the first unlucky word. Both are refused here (and the character LSTM's parameters as it is
// built), after every fault reported there.
void NERPlan::Impl::check_run_shapes() const {
  if (!ids_fit(word_vocab, static_cast<std::int64_t>(word_vocab.size())) ||
      !ids_fit(delta_vocab, static_cast<std::int64_t>(delta_vocab.size())))
    throw NERModelError(kEmbeddingMismatch);
  if (!charlm) {
    if (!ids_fit(char_vocab, static_cast<std::int64_t>(char_vocab.size())))
      throw NERModelError(kCharEmbeddingMismatch);
    // The layer count is small here: every layer's eight tensors were found in validate_tensors.
    // The parameters themselves are checked as the LSTM is built.
    const std::int64_t states = 2 * char_num_layers;
    if (char_hidden_dim > kMaxWidth ||
        !has_shape(tensor("charmodel.charlstm_h_init"), {states, 1, char_hidden_dim}) ||
        !has_shape(tensor("charmodel.charlstm_c_init"), {states, 1, char_hidden_dim}))
      throw NERModelError(kCharLstmMismatch);
  }
  if (input_transform && !has_shape(tensor("input_transform.bias"), {any_size}))
    throw NERModelError(kInputMismatch);
  const std::int64_t states = 2 * num_layers;
  if (hidden_dim > kMaxWidth ||
      !lstm_params_match(tagger_lstm_weights(), tagger_input_width(), hidden_dim, num_layers, 2) ||
      !has_shape(tensor("taggerlstm_h_init"), {states, 1, hidden_dim}) ||
      !has_shape(tensor("taggerlstm_c_init"), {states, 1, hidden_dim}))
    throw NERModelError(kTaggerLstmMismatch);
  // Only the classifiers up to the predicted tag set run; each reads the tagger's output, and
  // with connected output layers also the scores of the classifier before it.
  for (std::int64_t k = 0; k <= predict_tagset; ++k) {
    const std::string column = std::to_string(k);
    std::int64_t width = 2 * hidden_dim;
    if (connect_output_layers && k > 0)
      width += static_cast<std::int64_t>(tag_columns[static_cast<std::size_t>(k) - 1].size());
    if (!has_shape(tensor("tag_clfs." + column + ".weight"), {any_size, width}) ||
        !has_shape(tensor("tag_clfs." + column + ".bias"), {any_size}))
      throw NERModelError(kClassifierMismatch);
  }
}

}  // namespace corvane
