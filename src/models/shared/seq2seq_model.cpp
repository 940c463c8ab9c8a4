/*
 * Loads the sequence-to-sequence model of a lemma or MWT bundle: it reads the character and
 * optional POS vocabularies and the config, rejects unsupported or inconsistent settings, and
 * binds every required tensor by name. The encoder runs through an LstmStack when all its tensors
 * are float32, and through libtorch's lstm otherwise. A word is turned by char_ids into ids framed
 * by "<SOS>" and "<EOS>", with its own out-of-vocabulary characters numbered past the vocabulary.
 * encode runs one word and encode_batch a padded batch led by its longest word, and their outputs
 * and final states feed the decoder and the edit classifier. The public Seq2SeqModel forwards
 * every call to Impl while a CallingThreadOnly object is alive.
 */
#include "models/shared/seq2seq_model.h"

#include <algorithm>
#include <string>
#include <utility>

#include <ATen/ops/_pack_padded_sequence.h>
#include <ATen/ops/_pad_packed_sequence.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/full.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/lstm.h>
#include <ATen/ops/relu.h>
#include <ATen/ops/tensor.h>
#include <ATen/ops/zeros.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/model_bundle.h"
#include "models/shared/bundle_tensor_view.h"
#include "models/shared/calling_thread_only.h"
#include "models/shared/largest_score.h"
#include "models/shared/tensor_shapes.h"
#include "models/shared/model_assets.h"
#include "models/shared/seq2seq_model_impl.h"

namespace corvane {

namespace {

constexpr const char* kDimensions = "invalid seq2seq dimensions in assets.config";

// Every word decodes up to max_dec_len steps when it never produces "<EOS>", so the value bounds
// the time a word may take. Lemmas and expansions are words: a bundle that asks for more steps
// than this would only let a model that never ends run on for hours.
constexpr std::int64_t kLongestDecoding = 1024;

// Only the "lemma" and "mwt" processors are accepted. Any other processor throws, naming it.
std::shared_ptr<const ModelBundle> open_seq2seq_bundle(std::filesystem::path path, bool verify) {
  auto bundle = std::make_shared<const ModelBundle>(std::move(path), verify);
  const std::string& processor = bundle->processor();
  if (processor != "lemma" && processor != "mwt")
    throw Seq2SeqModelError("expected a lemma or MWT bundle, got '" + processor + "'");
  return bundle;
}

// A JsonError raised while loading is handed to throw_as<Seq2SeqModelError>. Other exceptions pass
// through unchanged.
std::unique_ptr<Seq2SeqModel::Impl> load_impl(std::filesystem::path path, bool verify) {
  try {
    return std::make_unique<Seq2SeqModel::Impl>(std::move(path), verify);
  } catch (const json::JsonError& error) {
    throw_as<Seq2SeqModelError>(error);
  }
}

// [B, H] from the last layer's final states, backward direction first.
at::Tensor last_layer_state(const at::Tensor& states) {
  // Takes `states` as [2 × layers, B, H/2], with each layer's forward direction before its reverse
  // one, so −1 is the last layer's reverse direction and −2 its forward one. With 2 layers, these
  // are rows 3 and 2.
  return at::cat({states.select(0, -1), states.select(0, -2)}, 1);
}

}  // namespace

UnitVocabulary load_unit_vocab(const JsonCursor& node) {
  UnitVocabulary vocabulary;
  // Messages name the unit list by the node's path when it is no array, and an element of it as
  // "<node>._id2unit[]"; the ids' map by its own path, also for its values.
  const JsonCursor units = node.member("_id2unit");
  // The array check runs first, so a unit list of the wrong type is reported under the node's own
  // context.
  if (units.value().if_array() == nullptr)
    units.with_context(node.context()).throw_type_error("array");
  // Decoded units become lemmas and words of documents.
  vocabulary.id2unit =
      read_utf8_strings<Seq2SeqModelError>(units, "a unit", ContextStep::brackets);
  vocabulary.unit2id = read_unit2id(node, ContextStep::parent);
  const std::string path = node.path();
  static const char* const specials[] = {"<PAD>", "<UNK>", "<SOS>", "<EOS>"};
  // At least four units, with exactly these four first and in this order.
  if (vocabulary.id2unit.size() < 4 ||
      !std::equal(std::begin(specials), std::end(specials), vocabulary.id2unit.begin()))
    throw Seq2SeqModelError(path + " must begin with <PAD>, <UNK>, <SOS>, <EOS>");
  // A character's id sizes the copy mixture's columns (the largest id of a word plus one): an
  // id past the units would make a word allocate without bound.
  const auto known = static_cast<std::int64_t>(vocabulary.id2unit.size());
  // Mapped ids go straight into a word's ids. An id at or past the unit count would be read as one
  // of the word's out-of-vocabulary characters, and a negative one would index outside the
  // embedding.
  for (const auto& [unit, id] : vocabulary.unit2id)
    if (id < 0 || id >= known)
      throw Seq2SeqModelError("unit id outside " + path + "._id2unit at " + path + "._unit2id");
  return vocabulary;
}

Seq2SeqModel::Impl::Impl(std::filesystem::path bundle_path, bool verify_checksums)
    : bundle(open_seq2seq_bundle(std::move(bundle_path), verify_checksums)) {
  const json::JsonValue parsed = bundle->parse_assets();
  const JsonCursor assets = assets_root(*bundle, parsed);
  const JsonCursor config = assets.member("config");
  const JsonCursor vocab = assets.member("vocab");
  // The character vocabulary sits under "char" when present, and is the vocab node itself
  // otherwise.
  const auto characters = vocab.find("char");
  chars = load_unit_vocab(characters ? *characters : vocab);
  if (const auto tags = vocab.find("pos")) pos_vocab = load_unit_vocab(*tags);

  // Dimensions that default to 0 fail the check below when absent. beam_size defaults to 1 and
  // batch_size to 50.
  vocab_size = read_config_int(config, "vocab_size", 0);
  emb_dim = read_config_int(config, "emb_dim", 0);
  hidden_dim = read_config_int(config, "hidden_dim", 0);
  num_layers = read_config_int(config, "num_layers", 0);
  max_dec_len = read_config_int(config, "max_dec_len", 0);
  beam_size = read_config_int(config, "beam_size", 1);
  batch_size = read_config_int(config, "batch_size", 50);
  pos = read_config_bool(config, "pos", false);
  pos_dim = read_config_int(config, "pos_dim", 0);
  edit = read_config_bool(config, "edit", false);
  copy = read_config_bool(config, "copy", false);
  const std::string attn_type = read_config_string(config, "attn_type");
  const bool charlm = read_config_bool(config, "charlm", false);

  if (attn_type != "soft")
    throw Seq2SeqModelError("native seq2seq inference currently supports soft attention");
  if (charlm) throw Seq2SeqModelError("contextual character-LM seq2seq bundles are unsupported");
  // Ids below vocab_size must be exactly the known characters, because every id at or past it is
  // treated as out-of-vocabulary. Each encoder direction gets half of hidden_dim, hence the even
  // size.
  if (vocab_size != static_cast<std::int64_t>(chars.id2unit.size()) || emb_dim <= 0 ||
      hidden_dim <= 0 || hidden_dim % 2 != 0 || num_layers <= 0 || max_dec_len <= 0 ||
      beam_size <= 0 || batch_size <= 0)
    throw Seq2SeqModelError(kDimensions);
  if (max_dec_len > kLongestDecoding)
    throw Seq2SeqModelError("max_dec_len in assets.config is above " +
                            std::to_string(kLongestDecoding));
  if (pos && (!pos_vocab || pos_dim <= 0))
    throw Seq2SeqModelError("the seq2seq config enables POS without a POS vocabulary");

  // Every tensor of the bundle is registered by name. `tensor` below throws for any required name
  // that is missing.
  for (const TensorDescriptor& descriptor : bundle->tensors())
    tensors.emplace(descriptor.name,
                    view_bundle_tensor<Seq2SeqModelError>(*bundle, descriptor.name));

  embedding = tensor("embedding.weight");
  encoder_params = encoder_weights();
  cell_weight_ih = tensor("decoder.lstm_cell.weight_ih");
  cell_weight_hh = tensor("decoder.lstm_cell.weight_hh");
  cell_bias_ih = tensor("decoder.lstm_cell.bias_ih");
  cell_bias_hh = tensor("decoder.lstm_cell.bias_hh");
  attention_in = tensor("decoder.attention_layer.linear_in.weight");
  attention_out = tensor("decoder.attention_layer.linear_out.weight");
  vocab_weight = tensor("dec2vocab.weight");
  vocab_bias = tensor("dec2vocab.bias");
  if (copy) {
    copy_weight = tensor("copy_gate.weight");
    copy_bias = tensor("copy_gate.bias");
  }
  if (pos) pos_embedding = tensor("pos_embedding.weight");
  if (edit) {
    edit_weight0 = tensor("edit_clf.0.weight");
    edit_bias0 = tensor("edit_clf.0.bias");
    edit_weight2 = tensor("edit_clf.2.weight");
    edit_bias2 = tensor("edit_clf.2.bias");
  }
  // libtorch's fused CPU LSTM, which encodes single words, takes the parameter sizes on trust
  // and would read past the end of a smaller tensor: every size is checked, once every
  // required tensor has been found.
  if (embedding.dim() != 2 ||
      !lstm_params_match(encoder_params, embedding.size(1), hidden_dim / 2, num_layers, 2))
    throw Seq2SeqModelError("seq2seq encoder tensors do not match assets.config");
  // A zero initial state for one row, in the embedding's options. encode_batch expands it to the
  // batch's rows.
  encoder_h0 = at::zeros({2 * num_layers, 1, hidden_dim / 2}, embedding.options());
  encoder_c0 = at::zeros({2 * num_layers, 1, hidden_dim / 2}, embedding.options());
  const auto is_float = [](const at::Tensor& t) { return t.scalar_type() == at::kFloat; };
  // The LstmStack is used only when the embedding, every encoder tensor and, with a tag, the tag
  // embedding are float32. Otherwise encoder_lstm stays empty, and encode falls back to at::lstm.
  if (std::all_of(encoder_params.begin(), encoder_params.end(), is_float) &&
      is_float(embedding) && (!pos || is_float(pos_embedding)))
    encoder_lstm = std::make_unique<const LstmStack>(
        encoder_params,
        LstmShape{.input_size = embedding.size(1), .hidden_size = hidden_dim / 2,
                  .layers = num_layers, .directions = 2},
        reject_with<Seq2SeqModelError>("seq2seq encoder tensors do not match assets.config"));
}

// Throws for a missing name and names it in the message.
const at::Tensor& Seq2SeqModel::Impl::tensor(const std::string& name) const {
  const auto found = tensors.find(name);
  if (found == tensors.end()) throw Seq2SeqModelError("missing seq2seq tensor: '" + name + "'");
  return found->second;
}

// Gives per layer the forward tensors and then the reverse ones, each as weight_ih, weight_hh,
// bias_ih, bias_hh. This is the flat order at::lstm takes for a biased, bidirectional stack, which
// is 8 tensors per layer.
std::vector<at::Tensor> Seq2SeqModel::Impl::encoder_weights() const {
  std::vector<at::Tensor> weights;
  weights.reserve(static_cast<std::size_t>(num_layers) * 8);
  for (std::int64_t k = 0; k < num_layers; ++k) {
    for (const char* suffix : {"", "_reverse"}) {
      const std::string layer = std::to_string(k) + suffix;
      weights.push_back(tensor("encoder.weight_ih_l" + layer));
      weights.push_back(tensor("encoder.weight_hh_l" + layer));
      weights.push_back(tensor("encoder.bias_ih_l" + layer));
      weights.push_back(tensor("encoder.bias_hh_l" + layer));
    }
  }
  return weights;
}

// Known code points map to their ids. An unknown one gets the unit count plus its index among the
// word's unknown characters, and a repeated unknown reuses its id. With 60 units, a word with
// unknowns x, y, x gives [SOS, 60, 61, 60, EOS]. An empty word gives [SOS, EOS].
CharIds Seq2SeqModel::Impl::char_ids(const UnitVocabulary& vocabulary,
                                     const std::string& word) const {
  const std::vector<std::string> units = split_code_points(word);
  CharIds result;
  result.ids.reserve(units.size() + 2);
  result.ids.push_back(kSos);
  const auto known = static_cast<std::int64_t>(vocabulary.id2unit.size());
  for (const std::string& unit : units) {
    if (const auto found = vocabulary.unit2id.find(unit); found != vocabulary.unit2id.end()) {
      result.ids.push_back(found->second);
      continue;
    }
    auto seen = std::find(result.oov_chars.begin(), result.oov_chars.end(), unit);
    if (seen == result.oov_chars.end()) {
      result.oov_chars.push_back(unit);
      seen = result.oov_chars.end() - 1;
    }
    result.ids.push_back(known + (seen - result.oov_chars.begin()));
  }
  result.ids.push_back(kEos);
  return result;
}

// A missing tag throws. A tag outside the POS vocabulary falls back to "<UNK>". This is called
// only with `pos` set, which the loader allows only with a POS vocabulary.
std::int64_t Seq2SeqModel::Impl::pos_id(const std::optional<std::string>& tag) const {
  if (!tag) throw Seq2SeqModelError("this seq2seq bundle requires a POS tag");
  const auto found = pos_vocab->unit2id.find(*tag);
  return found == pos_vocab->unit2id.end() ? kUnk : found->second;
}

std::tuple<at::Tensor, at::Tensor, at::Tensor> Seq2SeqModel::Impl::encode(
    const CharIds& source, const std::optional<std::string>& tag) const {
  std::vector<std::int64_t> ids = source.ids;
  // The embedding gets "<UNK>" for out-of-vocabulary ids, while `source` keeps them for copying.
  for (std::int64_t& id : ids)
    if (id >= vocab_size) id = kUnk;
  // Without a tag, the 0 is never used.
  const std::int64_t tag_id = pos ? pos_id(tag) : 0;
  at::Tensor x = at::embedding(
      embedding, at::from_blob(ids.data(), {1, static_cast<std::int64_t>(ids.size())}, at::kLong),
      kPad, false, false);
  if (pos) {
    const at::Tensor row = at::embedding(pos_embedding, at::full({1}, tag_id, at::kLong), kPad,
                                         false, false);
    // The tag row becomes position 0, so the outputs have one position more than `ids`.
    // decoder_step skips it when copying.
    x = at::cat({row.unsqueeze(0), x}, 1);
  }
  if (encoder_lstm) {
    const std::int64_t lengths[] = {x.size(1)};
    const LstmRun run = encoder_lstm->run(x, lengths);
    return {run.output, last_layer_state(run.h), last_layer_state(run.c)};
  }
  // A batch of one, so the [2 × layers, 1, H/2] zero states fit as they are.
  auto [outputs, hn, cn] =
      at::lstm(x, {encoder_h0, encoder_c0}, encoder_params, /*has_biases=*/true, num_layers,
               /*dropout=*/0.0, /*train=*/false, /*bidirectional=*/true, /*batch_first=*/true);
  return {outputs, last_layer_state(hn), last_layer_state(cn)};
}

EncodedBatch Seq2SeqModel::Impl::encode_batch(
    const std::vector<const CharIds*>& sources,
    const std::vector<const std::optional<std::string>*>& tags) const {
  const auto rows = static_cast<std::int64_t>(sources.size());
  // The columns come from the first word, so every later word must be no longer than it. Longer
  // ones would be copied past their row.
  const auto columns = static_cast<std::int64_t>(sources.front()->ids.size());
  const std::int64_t extra = pos ? 1 : 0;
  // Shorter words are padded with "<PAD>" ids.
  std::vector<std::int64_t> raw(static_cast<std::size_t>(rows * columns), kPad);
  std::vector<std::int64_t> lengths(sources.size());
  std::vector<std::int64_t> widths(sources.size());
  std::vector<std::int64_t> tag_ids;
  EncodedBatch batch;
  batch.width = vocab_size;
  for (std::size_t j = 0; j < sources.size(); ++j) {
    const std::vector<std::int64_t>& ids = sources[j]->ids;
    std::copy(ids.begin(), ids.end(), raw.begin() + static_cast<std::int64_t>(j) * columns);
    // The tag row adds one position to every length.
    lengths[j] = static_cast<std::int64_t>(ids.size()) + extra;
    // Gives each row the same width as predict would give the word alone. The batch width is the
    // largest of them.
    widths[j] = copy ? std::max(vocab_size, *std::max_element(ids.begin(), ids.end()) + 1)
                     : vocab_size;
    batch.width = std::max(batch.width, widths[j]);
    if (pos) tag_ids.push_back(pos_id(*tags[j]));
  }
  batch.source = at::from_blob(raw.data(), {rows, columns}, at::kLong).clone();
  const at::Tensor embedding_ids = batch.source.masked_fill(batch.source.ge(vocab_size), kUnk);
  at::Tensor x = at::embedding(embedding, embedding_ids, kPad, false, false);
  if (pos) {
    const at::Tensor tag_rows = at::embedding(
        pos_embedding, at::from_blob(tag_ids.data(), {rows}, at::kLong), kPad, false, false);
    x = at::cat({tag_rows.unsqueeze(1), x}, 1);
  }
  // The lengths fall as the rows go down, because the caller sorts longest first.
  // _pack_padded_sequence requires that decreasing order.
  const at::Tensor length_tensor = at::from_blob(lengths.data(), {rows}, at::kLong).clone();
  const std::int64_t total = columns + extra;
  if (encoder_lstm) {
    const LstmRun run = encoder_lstm->run(x, lengths);
    batch.outputs = run.output;
    batch.h = last_layer_state(run.h);
    batch.c = last_layer_state(run.c);
  } else {
    auto [data, batch_sizes] = at::_pack_padded_sequence(x, length_tensor, /*batch_first=*/true);
    const at::Tensor h0 = encoder_h0.expand({2 * num_layers, rows, hidden_dim / 2}).contiguous();
    const at::Tensor c0 = encoder_c0.expand({2 * num_layers, rows, hidden_dim / 2}).contiguous();
    auto [packed, hn, cn] =
        at::lstm(data, batch_sizes, {h0, c0}, encoder_params, /*has_biases=*/true, num_layers,
                 /*dropout=*/0.0, /*train=*/false, /*bidirectional=*/true);
    // Padding to `total` keeps the positions aligned with the mask, even when the longest row is
    // shorter than `total`.
    batch.outputs = std::get<0>(
        at::_pad_packed_sequence(packed, batch_sizes, /*batch_first=*/true, 0.0, total));
    batch.h = last_layer_state(hn);
    batch.c = last_layer_state(cn);
  }
  // True at every position at or past a row's length. With total 7 and length 5, positions 5 and 6
  // are masked.
  batch.mask = at::arange(total, at::kLong).unsqueeze(0).ge(length_tensor.unsqueeze(1));
  batch.widths = at::from_blob(widths.data(), {rows}, at::kLong).clone();
  return batch;
}

// A two-layer classifier with ReLU on the encoder's final state. It gives one class per row of
// `h`, the lowest index among equal maxima.
std::vector<std::int64_t> Seq2SeqModel::Impl::edit_classes(const at::Tensor& h) const {
  const at::Tensor hidden = at::relu(at::linear(h, edit_weight0, edit_bias0));
  const at::Tensor logits = at::linear(hidden, edit_weight2, edit_bias2);
  const std::int64_t bounds[] = {0, logits.size(1)};
  return largest_score_indices(logits, bounds);
}

Seq2SeqModel::Seq2SeqModel(std::filesystem::path bundle_path, bool verify_checksums)
    : impl_(load_impl(std::move(bundle_path), verify_checksums)) {}

Seq2SeqModel::~Seq2SeqModel() = default;

bool Seq2SeqModel::uses_pos() const { return impl_->pos; }

Seq2SeqPrediction Seq2SeqModel::predict(const std::string& word,
                                        const std::optional<std::string>& pos,
                                        std::optional<std::int64_t> beam_size,
                                        bool never_unk) const {
  // The guard stays alive for the whole prediction.
  const CallingThreadOnly small_operators;
  return impl_->predict(word, pos, beam_size, never_unk);
}

std::vector<Seq2SeqPrediction> Seq2SeqModel::predict_many(
    const std::vector<std::string>& words, const std::vector<std::optional<std::string>>& pos_tags,
    std::optional<std::int64_t> beam_size, bool never_unk) const {
  const CallingThreadOnly small_operators;
  return impl_->predict_many(words, pos_tags, beam_size, never_unk);
}

}  // namespace corvane
