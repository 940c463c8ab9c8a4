#include "models/shared/char_lm.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include <ATen/ops/cat.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/index_select.h>
#include <ATen/ops/zeros.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"
#include "core/model_bundle.h"
#include "core/sha256.h"
#include "models/shared/char_lm_rows_cache.h"
#include "models/shared/bundle_tensor_view.h"
#include "models/shared/torch_errors.h"
#include "models/shared/tensor_shapes.h"
#include "models/shared/lstm_segments.h"
#include "models/shared/model_assets.h"

namespace corvane {

namespace {

constexpr const char* kUnsupported =
    "unsupported character language model; hidden size and layer count must be positive and "
    "recurrent dropout must be zero";
constexpr const char* kTensorsMismatch =
    "character language model tensors do not match its assets";
constexpr std::size_t kChunk = 64;

}  // namespace

void destroy_charlm(CharLM* model) noexcept { delete model; }

CharLM::CharLM(std::shared_ptr<const ModelBundle> bundle, std::string prefix,
               const json::JsonValue& assets)
    : CharLM(std::move(bundle), std::move(prefix), JsonCursor(assets, "charlm assets")) {}

CharLM::CharLM(std::shared_ptr<const ModelBundle> bundle, std::string prefix,
               const JsonCursor& node)
    : bundle_(std::move(bundle)), prefix_(std::move(prefix)) {
  // Messages name every value from the root "charlm assets", wherever the node lies in its file.
  const JsonCursor root = node.with_context("charlm assets");
  const JsonCursor config = root.member("config");
  hidden_ = config.member("char_hidden_dim").as_integer();
  layers_ = config.member("char_num_layers").as_integer();
  const auto dropout = config.find("char_rec_dropout");
  if (hidden_ <= 0 || layers_ <= 0) throw CharLMModelError(kUnsupported);
  // NaN compares unequal to 0 and is refused with every other non-zero value.
  if (dropout && !(dropout->as_number() == 0.0)) throw CharLMModelError(kUnsupported);

  is_forward_ = root.member("is_forward_lm").as_bool();
  vocab_ = read_unit2id(root.member("vocab"));
  const auto start = vocab_.find("\n");
  const auto space = vocab_.find(" ");
  if (start == vocab_.end() || space == vocab_.end())
    throw CharLMModelError("character language model vocabulary has no start/end symbols");
  start_id_ = start->second;
  space_id_ = space->second;
  const auto unk = vocab_.find("<UNK>");
  unk_id_ = unk == vocab_.end() ? 1 : unk->second;

  embedding_ = load_tensor("char_emb.weight");
  h_init_ = load_tensor("charlstm_h_init");
  c_init_ = load_tensor("charlstm_c_init");
  if (embedding_.dim() != 2 || embedding_.size(0) != static_cast<std::int64_t>(vocab_.size()) ||
      h_init_.sizes() != at::IntArrayRef{layers_, 1, hidden_} ||
      c_init_.sizes() != h_init_.sizes())
    throw CharLMModelError(kTensorsMismatch);

  lstm_params_.reserve(static_cast<std::size_t>(layers_) * 4);
  for (std::int64_t k = 0; k < layers_; ++k) {
    const std::string layer = std::to_string(k);
    lstm_params_.push_back(load_tensor("charlstm.lstm.weight_ih_l" + layer));
    lstm_params_.push_back(load_tensor("charlstm.lstm.weight_hh_l" + layer));
    lstm_params_.push_back(load_tensor("charlstm.lstm.bias_ih_l" + layer));
    lstm_params_.push_back(load_tensor("charlstm.lstm.bias_hh_l" + layer));
  }
  // libtorch's fused CPU LSTM takes the parameter sizes on trust and would read past the end of
  // a smaller tensor, that is past its bytes in the mapped file: every size is checked here.
  if (!lstm_params_match(lstm_params_, embedding_.size(1), hidden_, layers_, 1))
    throw CharLMModelError(kTensorsMismatch);
  // libtorch's LSTM runs one element type (its oneDNN path fails on a mix): a mixed model is
  // refused here rather than at every run.
  const auto same_type = [&](const at::Tensor& t) {
    return t.scalar_type() == embedding_.scalar_type();
  };
  if (!std::all_of(lstm_params_.begin(), lstm_params_.end(), same_type) ||
      !same_type(h_init_) || !same_type(c_init_))
    throw CharLMModelError("character language model tensors must share one element type");
  const auto is_float = [](const at::Tensor& t) { return t.scalar_type() == at::kFloat; };
  // Float32 models run on the shared kernel at every width (bench/python/charlm_lstm.py): at
  // hidden 256 to 1024 and batches of 1 to 64 sentences of 40 to 250 characters it measured
  // faster than libtorch's packed LSTM on one thread and on four. libtorch's dense LSTM run in
  // segments came within a few percent of it at 32 to 64 rows, either ahead from run to run, and
  // was slower at 1 to 8; the kernel also keeps a sentence's rows the same alone and in a batch
  // of any size.
  if (std::all_of(lstm_params_.begin(), lstm_params_.end(), is_float) && is_float(embedding_) &&
      is_float(h_init_) && is_float(c_init_))
    lstm_ = std::make_unique<const LstmStack>(
        lstm_params_,
        LstmShape{.input_size = embedding_.size(1), .hidden_size = hidden_, .layers = layers_,
                  .directions = 1},
        reject_with<CharLMModelError>(kTensorsMismatch), embedding_);
}

// What makes two models compute the same rows: their direction, settings, vocabulary and
// weights (the bytes themselves, not the manifest's word for them).
std::string CharLM::digest() const {
  Sha256 hash;
  hash.update(is_forward_ ? "forward character language model\n"
                          : "backward character language model\n");
  const auto number = [&](std::int64_t value) { hash.update(std::to_string(value) + ";"); };
  for (const std::int64_t value : {hidden_, layers_, unk_id_, start_id_, space_id_}) number(value);
  std::vector<std::pair<std::string, std::int64_t>> units(vocab_.begin(), vocab_.end());
  std::sort(units.begin(), units.end());
  for (const auto& [unit, id] : units) {
    number(static_cast<std::int64_t>(unit.size()));
    hash.update(unit);
    number(id);
  }
  std::vector<at::Tensor> tensors = {embedding_, h_init_, c_init_};
  tensors.insert(tensors.end(), lstm_params_.begin(), lstm_params_.end());
  for (const at::Tensor& tensor : tensors) {
    for (const std::int64_t size : tensor.sizes()) number(size);
    const at::Tensor bytes = tensor.contiguous();
    hash.update(bytes.const_data_ptr(), static_cast<std::size_t>(bytes.nbytes()));
  }
  return hash.finish_hex();
}

CharLM::~CharLM() {
  if (row_use_) remove_charlm_row_user(identity_, *row_use_);
}

void CharLM::share_rows(RowUse use) {
  if (!lstm_ || row_use_) return;
  if (use == RowUse::kContinue && is_forward_) return;  // its rows of the words differ
  identity_ = digest();
  add_charlm_row_user(identity_, use);
  row_use_ = use;
}

void CharLM::drop_rows_left() const {
  if (row_use_ == RowUse::kRead) drop_charlm_rows_left_by(this);
}

at::Tensor CharLM::load_tensor(std::string_view name) const {
  return view_bundle_tensor<CharLMModelError>(*bundle_, prefix_ + std::string(name));
}

std::int64_t CharLM::unit_id(const std::string& unit) const {
  const auto found = vocab_.find(unit);
  return found == vocab_.end() ? unk_id_ : found->second;
}

CharLM::Sequence CharLM::sequence(const std::vector<std::string>& words) const {
  Sequence sequence;
  sequence.ids.reserve(words.size() * 8 + 1);
  sequence.word_ends.reserve(words.size());
  sequence.ids.push_back(start_id_);
  const auto append_word = [&](const std::string& word) {
    std::vector<std::string> units = split_code_points(word);
    if (!is_forward_) std::reverse(units.begin(), units.end());
    for (const std::string& unit : units) sequence.ids.push_back(unit_id(unit));
    sequence.ids.push_back(space_id_);
    sequence.word_ends.push_back(static_cast<std::int64_t>(sequence.ids.size()) - 1);
  };
  if (is_forward_) {
    for (const std::string& word : words) append_word(word);
  } else {
    // Read the sentence backwards, then give every caller's word its own row back.
    for (auto word = words.rbegin(); word != words.rend(); ++word) append_word(*word);
    std::reverse(sequence.word_ends.begin(), sequence.word_ends.end());
  }
  return sequence;
}

LstmRun CharLM::run_lstm(const at::Tensor& ids, std::span<const std::int64_t> lengths,
                         std::span<const std::vector<std::int64_t>* const> ends) const {
  if (lstm_) {
    // Only the word ends: a chunk's every state would take rows x characters x hidden floats.
    std::vector<LstmPick> picks;
    for (std::size_t b = 0; b < ends.size(); ++b)
      for (const std::int64_t end : *ends[b]) picks.push_back({static_cast<std::int64_t>(b), end});
    // The kernel reads the embedding's rows by id; an id outside it fails in libtorch's
    // embedding, as it always has.
    const std::int64_t* id = ids.const_data_ptr<std::int64_t>();
    if (std::all_of(id, id + ids.numel(),
                    [&](std::int64_t v) { return v >= 0 && v < embedding_.size(0); }))
      return lstm_->run_picked_ids(ids, lengths, picks, h_init_, c_init_);
    return lstm_->run_picked(at::embedding(embedding_, ids, -1, false, false), lengths, picks,
                             h_init_, c_init_);
  }
  const at::Tensor x = at::embedding(embedding_, ids, -1, false, false);
  const at::Tensor out = run_lstm_segments(lstm_params_, layers_, x, lengths, h_init_, c_init_);
  std::vector<at::Tensor> rows;
  for (std::size_t b = 0; b < ends.size(); ++b) {
    const at::Tensor index = at::from_blob(const_cast<std::int64_t*>(ends[b]->data()),
                                           {static_cast<std::int64_t>(ends[b]->size())}, at::kLong);
    rows.push_back(at::index_select(out.select(0, static_cast<std::int64_t>(b)), 0, index));
  }
  return {at::cat(rows, 0), {}, {}};
}

at::Tensor CharLM::encode(const std::vector<std::string>& words) const {
  c10::InferenceMode guard;
  Sequence sequence = this->sequence(words);
  if (words.empty()) return at::zeros({0, hidden_}, embedding_.options());
  return with_torch_errors_as<CharLMModelError>([&] {
    const auto count = static_cast<std::int64_t>(sequence.ids.size());
    const at::Tensor ids = at::from_blob(sequence.ids.data(), {1, count}, at::kLong);
    const std::int64_t lengths[] = {count};
    const std::vector<std::int64_t>* ends[] = {&sequence.word_ends};
    return run_lstm(ids, lengths, ends).output;
  });
}

// A line feed and its separator, read from each stored state: the row of a leading line feed
// before rows computed earlier, for each (sentence index, stored entry).
void CharLM::continue_rows(
    const std::vector<std::pair<std::size_t, CachedLanguageModelRows>>& continued,
    std::vector<at::Tensor>& results) const {
  const auto batch = static_cast<std::int64_t>(continued.size());
  std::vector<std::int64_t> ids;
  ids.reserve(continued.size() * 2);
  std::vector<at::Tensor> h, c;
  for (const auto& [index, entry] : continued) {
    ids.push_back(unit_id("\n"));
    ids.push_back(space_id_);
    h.push_back(entry.h);
    c.push_back(entry.c);
  }
  const std::vector<std::int64_t> lengths(continued.size(), 2);
  const at::Tensor x =
      at::embedding(embedding_, at::from_blob(ids.data(), {batch, 2}, at::kLong), -1, false, false);
  const LstmRun run = lstm_->run(x, lengths, at::cat(h, 1), at::cat(c, 1));
  for (std::int64_t b = 0; b < batch; ++b) {
    const auto& [index, entry] = continued[static_cast<std::size_t>(b)];
    results[index] = at::cat({run.output[b].narrow(0, 1, 1), entry.rows}, 0);
  }
}

// Float32 bundles run every sentence in one run of the shared LSTM kernel, which keeps its
// slots full with the next sentence as each one ends, stops each row at its own length,
// computes a row exactly as it computes the sentence alone and writes out only the word ends'
// states: encode_batch gives what encode gives, bit for bit.
// Bundles of other element types run in chunks of at most 64 sentences, cut from the sentences
// sorted by length, longest first (a stable sort), so that sentences of similar lengths share a
// chunk, each through libtorch's dense LSTM in segments of steps (the model reads in one
// direction only, so no row reads the padding of its segment).
std::vector<at::Tensor> CharLM::encode_batch(
    const std::vector<std::vector<std::string>>& sentences) const {
  c10::InferenceMode guard;
  std::vector<Sequence> sequences;
  sequences.reserve(sentences.size());
  for (const auto& words : sentences) sequences.push_back(sequence(words));

  std::vector<at::Tensor> results(sentences.size());
  std::vector<std::size_t> order;
  const bool shared = row_use_ && charlm_row_cache_capacity() > 0;
  const bool reads = shared && *row_use_ == RowUse::kRead;
  const bool continues = shared && *row_use_ == RowUse::kContinue;
  // The rows computed here are left for every other live reader of these weights, and for the
  // models that continue a backward model's rows.
  std::size_t leave_for = 0;
  if (reads) {
    leave_for = charlm_row_users(identity_, RowUse::kRead) - 1;
    if (!is_forward_) leave_for += charlm_row_users(identity_, RowUse::kContinue);
  }
  // Rows left for a list's words after its leading line feed: the line feed's row is two more
  // steps from the stored state.
  std::vector<std::pair<std::size_t, CachedLanguageModelRows>> continued;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const auto& words = sentences[i];
    if (words.empty()) {
      results[i] = at::zeros({0, hidden_}, embedding_.options());
      continue;
    }
    if (reads) {
      if (auto left = take_charlm_rows(charlm_row_key(identity_, words), this)) {
        results[i] = std::move(left->rows);
        continue;
      }
    }
    if (continues && words.size() > 1 && words.front() == "\n") {
      const std::vector<std::string> rest(words.begin() + 1, words.end());
      if (auto left = take_charlm_rows(charlm_row_key(identity_, rest), this)) {
        continued.emplace_back(i, std::move(*left));
        continue;
      }
    }
    order.push_back(i);
  }
  if (!continued.empty()) {
    with_torch_errors_as<CharLMModelError>([&] { continue_rows(continued, results); });
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return sequences[a].ids.size() > sequences[b].ids.size();
  });

  return with_torch_errors_as<CharLMModelError>([&] {
    std::vector<std::int64_t> matrix, lengths;
    const std::size_t chunk = lstm_ ? std::max<std::size_t>(order.size(), 1) : kChunk;
    for (std::size_t first = 0; first < order.size(); first += chunk) {
      const std::size_t last = std::min(order.size(), first + chunk);
      const auto batch = static_cast<std::int64_t>(last - first);
      const auto width = static_cast<std::int64_t>(sequences[order[first]].ids.size());
      matrix.assign(static_cast<std::size_t>(batch * width), start_id_);
      for (std::size_t j = first; j < last; ++j) {
        const auto& ids = sequences[order[j]].ids;
        std::copy(ids.begin(), ids.end(), matrix.begin() + (j - first) * width);
      }
      lengths.clear();
      for (std::size_t j = first; j < last; ++j)
        lengths.push_back(static_cast<std::int64_t>(sequences[order[j]].ids.size()));
      const at::Tensor ids = at::from_blob(matrix.data(), {batch, width}, at::kLong);
      std::vector<const std::vector<std::int64_t>*> ends;
      for (std::size_t j = first; j < last; ++j) ends.push_back(&sequences[order[j]].word_ends);
      const LstmRun run = run_lstm(ids, lengths, ends);
      std::int64_t offset = 0;
      for (std::size_t j = first; j < last; ++j) {
        const auto words = static_cast<std::int64_t>(sequences[order[j]].word_ends.size());
        results[order[j]] = run.output.narrow(0, offset, words);
        offset += words;
        if (leave_for > 0) {
          // Only a backward model's lists are continued: a forward entry needs no state. The
          // entry holds its own copy of the rows, so that the chunk's rows are not all kept
          // alive by one entry (the cache counts an entry by its own size).
          const auto row = static_cast<std::int64_t>(j - first);
          CachedLanguageModelRows entry{results[order[j]].clone(), {}, {}};
          if (!is_forward_) {
            entry.h = run.h.narrow(1, row, 1).clone();
            entry.c = run.c.narrow(1, row, 1).clone();
          }
          store_charlm_rows(charlm_row_key(identity_, sentences[order[j]]), entry, leave_for,
                            this);
        }
      }
    }
    return std::move(results);
  });
}

}  // namespace corvane
