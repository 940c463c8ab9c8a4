// Decoding of the sequence-to-sequence model: the attention decoder step with its copy
// mixture, greedy decoding of one word and of a batch, beam search, and the two prediction
// entry points.
#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include <ATen/ops/arange.h>
#include <ATen/ops/bmm.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/index_select.h>
#include <ATen/ops/isnan.h>
#include <ATen/ops/full.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/log_sigmoid.h>
#include <ATen/ops/log_softmax.h>
#include <ATen/ops/logsumexp.h>
#include <ATen/ops/masked_fill.h>
#include <ATen/ops/max.h>
#include <ATen/ops/softmax.h>
#include <ATen/ops/stack.h>
#include <ATen/ops/topk.h>
#include <ATen/ops/zeros.h>
#include <c10/core/InferenceMode.h>

#include "core/call_interruption.h"
#include "core/errors.h"
#include "models/shared/largest_score.h"
#include "models/shared/seq2seq_model_impl.h"
#include "models/shared/torch_errors.h"

namespace corvane {

namespace {

// Masked scores and impossible columns: a large finite value, so that sums and softmaxes over
// fully masked rows stay finite.
constexpr double kMasked = -1e12;

// Output ids are collected into vectors reserved ahead; a bundle's max_dec_len bounds the
// steps, not the memory reserved up front.
constexpr std::int64_t kReserveLimit = 256;

// One beam entry. `score` is the double sum of the log-probabilities of its chosen ids. `ids` is
// every id chosen so far, possibly with "<EOS>" in the middle. `h` and `c` are its [1, H] decoder
// state. `last` is the id fed to the next step; every hypothesis starts from "<SOS>".
struct BeamHypothesis {
  double score = 0.0;
  std::vector<std::int64_t> ids;
  at::Tensor h;
  at::Tensor c;
  std::int64_t last = Seq2SeqModel::Impl::kSos;
};

// An explicit request replaces the bundle's beam size. Zero or a negative value throws before any
// decoding starts.
std::int64_t resolve_beam(std::optional<std::int64_t> requested, std::int64_t configured) {
  const std::int64_t beam = requested.value_or(configured);
  if (beam < 1) throw Seq2SeqModelError("beam size must be positive");
  return beam;
}

// The largest log-probability of each row: the lowest id among equal maxima, and never a NaN
// (libtorch's max would choose one, and a model that produces NaNs would decode NaN ids).
at::Tensor argmax_rows(const at::Tensor& log_probs) {
  // One range covering every column of the row.
  const std::int64_t bounds[] = {0, log_probs.size(1)};
  std::vector<std::int64_t> chosen = largest_score_indices(log_probs, bounds);
  // from_blob only wraps the memory of the local vector `chosen`, which dies at return, so clone
  // copies the ids into a tensor that owns them.
  return at::from_blob(chosen.data(), {static_cast<std::int64_t>(chosen.size())}, at::kLong)
      .clone();
}

}  // namespace

// Runs one decoder step for every row: an LSTM cell, dot-product attention over the encoder
// outputs, and log-probabilities over the vocabulary. With copy, these are mixed with copying a
// source position. Returns log-probabilities of [rows, width] with copy and [rows, vocab_size]
// without, plus the new h and c.
std::tuple<at::Tensor, at::Tensor, at::Tensor> Seq2SeqModel::Impl::decoder_step(
    const at::Tensor& previous, const at::Tensor& h, const at::Tensor& c,
    const at::Tensor& outputs, const at::Tensor& source, std::int64_t width, bool never_unk,
    const at::Tensor& mask, const at::Tensor& widths) const {
  const std::int64_t rows = previous.size(0);
  // Ids at or above vocab_size are a word's out-of-vocabulary characters (see char_ids). The
  // embedding has no rows for them, so they are embedded as "<UNK>".
  const at::Tensor x = at::embedding(embedding, previous.masked_fill(previous.ge(vocab_size), kUnk),
                                     kPad, false, false);
  // All four gates in one product, split below in the order input, forget, cell candidate, output.
  const at::Tensor gates =
      at::linear(x, cell_weight_ih, cell_bias_ih).add(at::linear(h, cell_weight_hh, cell_bias_hh));
  const std::vector<at::Tensor> parts = gates.chunk(4, 1);
  const at::Tensor c_next = parts[1].sigmoid().mul(c).add(parts[0].sigmoid().mul(parts[2].tanh()));
  const at::Tensor h_next = parts[3].sigmoid().mul(c_next.tanh());

  // Gives [rows, T, H] × [rows, H, 1] → [rows, T]: one score per encoder position.
  at::Tensor scores = at::bmm(outputs, at::linear(h_next, attention_in).unsqueeze(2)).squeeze(2);
  // `mask` is true at a batch row's padding positions. A single word passes none.
  if (mask.defined()) scores = scores.masked_fill(mask, kMasked);
  const at::Tensor attention_log = at::log_softmax(scores, 1);
  // With copy, the attention log-probabilities are needed anyway, so their exp serves as the
  // weights instead of a second softmax.
  const at::Tensor weights = copy ? attention_log.exp() : at::softmax(scores, 1);
  const at::Tensor context = at::bmm(weights.unsqueeze(1), outputs).squeeze(1);
  const at::Tensor h_tilde = at::linear(at::cat({context, h_next}, 1), attention_out).tanh();
  at::Tensor log_probs = at::log_softmax(at::linear(h_tilde, vocab_weight, vocab_bias), 1);

  if (copy) {
    // log_sigmoid of this logit is the log-probability of copying. `generated` below is log(1 −
    // sigmoid(gate)), the log-probability of generating.
    const at::Tensor gate = at::linear(h_tilde, copy_weight, copy_bias);
    // The part-of-speech row cannot be copied.
    const at::Tensor positions =
        pos ? attention_log.narrow(1, 1, attention_log.size(1) - 1) : attention_log;
    const at::Tensor weighted = at::log_sigmoid(gate).add(at::log_softmax(positions, -1));
    // The log-sum-exp of the copy terms is taken stably by subtracting the row maximum. For
    // example, two positions that both hold id 40, each at −1.0 with top −1.0, give summed[40] = 2
    // and copied[40] = log 2 − 1.
    const at::Tensor top = std::get<0>(at::max(weighted, -1, /*keepdim=*/true));
    at::Tensor summed = at::zeros({rows, width}, log_probs.options());
    summed.scatter_add_(-1, source, weighted.sub(top).exp());  // repeated characters add up
    // Ids that no source position holds sum to exactly zero. Filling them with 1e-12 keeps log
    // away from −inf, and they are then set to kMasked.
    const at::Tensor absent = summed.eq(0);
    at::Tensor copied = summed.masked_fill(absent, 1e-12).log().add(top);
    copied.masked_fill_(absent, kMasked);
    const at::Tensor generated = gate.exp().add(1).log().neg();
    // Columns from vocab_size up to width are ids that exist only for copying. Their generation
    // log-probability is taken to be that of "<UNK>".
    if (vocab_size < width)
      log_probs = at::cat(
          {log_probs, log_probs.narrow(1, kUnk, 1).expand({rows, width - vocab_size})}, 1);
    // Computes log(p_copy + p_generate) for each column.
    log_probs = at::logsumexp(at::stack({copied, log_probs.add(generated)}), 0);
    // In a batch, `width` is the widest row's. Columns at or past a row's own width are closed, so
    // a row cannot pick another word's out-of-vocabulary ids. With widths {60, 62} and width 62,
    // row 0 loses columns 60 and 61.
    if (widths.defined())
      log_probs.masked_fill_(at::arange(width, at::kLong).unsqueeze(0).ge(widths.unsqueeze(1)),
                             kMasked);
  }
  // −inf rather than kMasked, so "<UNK>" ranks below every finite column, whether chosen by argmax
  // or by topk.
  if (never_unk) log_probs.select(1, kUnk).fill_(-std::numeric_limits<double>::infinity());
  return {log_probs, h_next, c_next};
}

// Decodes one word, greedily. The returned ids exclude "<EOS>". A word that never ends returns
// max_dec_len ids.
std::vector<std::int64_t> Seq2SeqModel::Impl::greedy_decode(const at::Tensor& outputs,
                                                            at::Tensor h, at::Tensor c,
                                                            const at::Tensor& source,
                                                            std::int64_t width,
                                                            bool never_unk) const {
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(std::min(max_dec_len, kReserveLimit)));
  std::int64_t token = kSos;
  for (std::int64_t step = 0; step < max_dec_len; ++step) {
    // A single word has no padding and no other rows, so no mask and no per-row widths are passed.
    auto [log_probs, h_next, c_next] = decoder_step(at::full({1}, token, at::kLong), h, c,
                                                    outputs, source, width, never_unk, {}, {});
    token = argmax_rows(log_probs).const_data_ptr<std::int64_t>()[0];
    h = std::move(h_next);
    c = std::move(c_next);
    if (token == kEos) break;
    ids.push_back(token);
  }
  return ids;
}

// Rows are independent of each other in every step (their own LSTM state, attention over their
// own positions, their own widths), so a row that has produced "<EOS>" is dropped from the
// batch: the remaining rows decode exactly as if it were still fed, and the steps shrink as
// the batch finishes.
std::vector<std::vector<std::int64_t>> Seq2SeqModel::Impl::greedy_decode_batch(
    const EncodedBatch& batch, bool never_unk) const {
  // ids[i] collects the output of batch row i. Rows leave the tensors as they finish, but they
  // keep their slot here.
  const std::int64_t rows = batch.outputs.size(0);
  std::vector<std::vector<std::int64_t>> ids(static_cast<std::size_t>(rows));
  // live[j]: the batch row that row j of the current tensors decodes.
  std::vector<std::int64_t> live(static_cast<std::size_t>(rows));
  std::iota(live.begin(), live.end(), 0);
  at::Tensor tokens = at::full({rows}, kSos, at::kLong);
  at::Tensor h = batch.h, c = batch.c, outputs = batch.outputs, source = batch.source,
             mask = batch.mask, widths = batch.widths;
  std::vector<std::int64_t> kept;
  // Stops after max_dec_len steps or once every row has produced "<EOS>".
  for (std::int64_t step = 0; step < max_dec_len && !live.empty(); ++step) {
    auto [log_probs, h_next, c_next] =
        decoder_step(tokens, h, c, outputs, source, batch.width, never_unk, mask, widths);
    // Row j of `tokens` and of the new state belongs to batch row live[j].
    tokens = argmax_rows(log_probs);
    h = std::move(h_next);
    c = std::move(c_next);
    const std::int64_t* chosen = tokens.const_data_ptr<std::int64_t>();
    kept.clear();
    for (std::size_t j = 0; j < live.size(); ++j) {
      // "<EOS>" is not recorded, and its row is not kept.
      if (chosen[j] == kEos) continue;
      ids[static_cast<std::size_t>(live[j])].push_back(chosen[j]);
      kept.push_back(static_cast<std::int64_t>(j));
    }
    // No row finished, so the tensors keep their rows as they are.
    if (kept.size() == live.size()) continue;
    // Compacts `live` in place. `kept` is ascending, so kept[j] ≥ j and each entry is read before
    // it is overwritten. For example, live {0, 1, 2, 3} with "<EOS>" at j = 1 gives kept {0, 2, 3}
    // and live {0, 2, 3}.
    for (std::size_t j = 0; j < kept.size(); ++j) live[j] = live[static_cast<std::size_t>(kept[j])];
    live.resize(kept.size());
    // Leaves before any index_select with an empty index once every row has finished.
    if (live.empty()) break;
    // The index wraps `kept` without a copy. It is used only within this iteration, before `kept`
    // is cleared.
    const at::Tensor index =
        at::from_blob(kept.data(), {static_cast<std::int64_t>(kept.size())}, at::kLong);
    // Every per-row tensor is cut by the same index. One that was not cut would pair its rows with
    // another word's state.
    tokens = tokens.index_select(0, index);
    h = h.index_select(0, index);
    c = c.index_select(0, index);
    outputs = outputs.index_select(0, index);
    source = source.index_select(0, index);
    mask = mask.index_select(0, index);
    widths = widths.index_select(0, index);
  }
  return ids;
}

// No length normalisation and no set of finished hypotheses: a hypothesis that ends in "<EOS>"
// stays in the beam and is extended like the others until the best one ends in "<EOS>".
std::vector<std::int64_t> Seq2SeqModel::Impl::beam_search(
    const at::Tensor& outputs, const at::Tensor& h, const at::Tensor& c,
    const at::Tensor& source, std::int64_t width, std::int64_t beam_size, bool never_unk) const {
  // The search starts from a single hypothesis that holds the encoder's state and "<SOS>".
  std::vector<BeamHypothesis> beams(1);
  beams[0].h = h;
  beams[0].c = c;
  for (std::int64_t step = 0; step < max_dec_len; ++step) {
    const auto count = static_cast<std::int64_t>(beams.size());
    std::vector<std::int64_t> last(beams.size());
    std::vector<at::Tensor> hs, cs;
    std::vector<double> scores(beams.size());
    for (std::size_t b = 0; b < beams.size(); ++b) {
      last[b] = beams[b].last;
      hs.push_back(beams[b].h);
      cs.push_back(beams[b].c);
      scores[b] = beams[b].score;
    }
    // Stacks the hypotheses' states into one batch of `count` rows. Without copying, expand
    // repeats the single word's encoder outputs across those rows.
    auto [log_probs, h_next, c_next] = decoder_step(
        at::from_blob(last.data(), {count}, at::kLong), at::cat(hs, 0), at::cat(cs, 0),
        outputs.expand({count, -1, -1}), source.expand({count, -1}).contiguous(), width,
        never_unk, {}, {});
    // This is `width` with copy, and vocab_size without.
    const std::int64_t columns = log_probs.size(1);
    // The scores stay doubles: the sum is taken in double precision, so that hypotheses whose
    // float sums would round to the same value keep their order.
    const at::Tensor beam_scores = at::from_blob(scores.data(), {count, 1}, at::kDouble);
    // A NaN score would come first in topk's order: it ranks below every real score instead.
    at::Tensor total = log_probs.add(beam_scores).reshape(-1);
    total.masked_fill_(total.isnan(), -std::numeric_limits<double>::infinity());
    // Fewer than beam_size candidates exist when the flattened scores are shorter, for example at
    // the first step with one hypothesis and a small vocabulary.
    const std::int64_t taken = std::min(total.numel(), beam_size);
    auto [values, indices] = at::topk(total, taken, -1, /*largest=*/true, /*sorted=*/true);
    const at::Tensor value_list = values.to(at::kDouble).contiguous();
    const at::Tensor index_list = indices.contiguous();
    const double* value = value_list.const_data_ptr<double>();
    const std::int64_t* index = index_list.const_data_ptr<std::int64_t>();
    std::vector<BeamHypothesis> next(static_cast<std::size_t>(taken));
    for (std::int64_t n = 0; n < taken; ++n) {
      // Recovers parent and id from the flat index. With 50 columns, index 137 gives hypothesis 2
      // and id 37.
      const std::int64_t b = index[n] / columns;
      const std::int64_t token = index[n] % columns;
      BeamHypothesis& hypothesis = next[static_cast<std::size_t>(n)];
      hypothesis.score = value[n];
      hypothesis.ids.reserve(beams[b].ids.size() + 1);
      hypothesis.ids = beams[b].ids;
      hypothesis.ids.push_back(token);
      // A view of the parent's row of this step's new state. Several children may share the same
      // parent row.
      hypothesis.h = h_next.narrow(0, b, 1);
      hypothesis.c = c_next.narrow(0, b, 1);
      hypothesis.last = token;
    }
    beams = std::move(next);
    // topk sorted the scores, so the front is the best hypothesis. Only its ending stops the
    // search.
    if (beams.front().ids.back() == kEos) break;
  }
  std::vector<std::int64_t>& best = beams.front().ids;
  // Because hypotheses that end in "<EOS>" are still extended, the best may hold later ids after
  // an earlier "<EOS>". Everything from the first "<EOS>" on is cut. Without any "<EOS>", nothing
  // is cut.
  best.erase(std::find(best.begin(), best.end(), kEos), best.end());
  return std::move(best);
}

// Ids below the vocabulary's size give its units, the four specials included. Ids past it index
// the word's own out-of-vocabulary characters, as char_ids numbered them. Any other id becomes
// "<UNK>".
std::string Seq2SeqModel::Impl::ids_to_text(const std::vector<std::int64_t>& ids,
                                            const CharIds& source) const {
  const auto known = static_cast<std::int64_t>(chars.id2unit.size());
  const auto unknown = static_cast<std::int64_t>(source.oov_chars.size());
  std::string text;
  for (const std::int64_t id : ids) {
    if (id >= 0 && id < known)
      text += chars.id2unit[static_cast<std::size_t>(id)];
    else if (id - known >= 0 && id - known < unknown)
      text += source.oov_chars[static_cast<std::size_t>(id - known)];
    else
      text += "<UNK>";
  }
  return text;
}

Seq2SeqPrediction Seq2SeqModel::Impl::predict(const std::string& word,
                                              const std::optional<std::string>& tag,
                                              std::optional<std::int64_t> requested_beam,
                                              bool never_unk) const {
  c10::InferenceMode guard;
  CharIds source = char_ids(chars, word);
  return with_torch_errors_as<Seq2SeqModelError>([&] {
    // Wraps the ids of `source` as a [1, L] tensor without a copy. `source` outlives the lambda's
    // use of it.
    const at::Tensor source_ids = at::from_blob(
        source.ids.data(), {1, static_cast<std::int64_t>(source.ids.size())}, at::kLong);
    auto [outputs, h, c] = encode(source, tag);
    // With copy, the columns reach past the largest id of the word. For example, vocab_size 60 and
    // a word with two unknown characters (ids 60 and 61) give a width of 62.
    const std::int64_t width =
        copy ? std::max(vocab_size,
                        *std::max_element(source.ids.begin(), source.ids.end()) + 1)
             : vocab_size;
    Seq2SeqPrediction prediction;
    // The edit class is read from the encoder's final state. There is one row, so one class.
    if (edit) prediction.edit_class = edit_classes(h).front();
    const std::int64_t beam = resolve_beam(requested_beam, beam_size);
    // A beam of 1 decodes greedily, without the beam bookkeeping.
    const std::vector<std::int64_t> ids =
        beam == 1 ? greedy_decode(outputs, h, c, source_ids, width, never_unk)
                  : beam_search(outputs, h, c, source_ids, width, beam, never_unk);
    prediction.text = ids_to_text(ids, source);
    return prediction;
  });
}

std::vector<Seq2SeqPrediction> Seq2SeqModel::Impl::predict_many(
    const std::vector<std::string>& words, const std::vector<std::optional<std::string>>& pos_tags,
    std::optional<std::int64_t> requested_beam, bool never_unk) const {
  if (words.size() != pos_tags.size())
    throw Seq2SeqModelError("seq2seq text and POS batches must have equal lengths");
  const std::int64_t beam = resolve_beam(requested_beam, beam_size);
  std::vector<Seq2SeqPrediction> predictions(words.size());
  // Beam search handles one word at a time, so each word goes through `predict`, with an
  // interruption point between words.
  if (beam > 1) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      interruption_point();
      predictions[i] = predict(words[i], pos_tags[i], beam, never_unk);
    }
    return predictions;
  }

  c10::InferenceMode guard;
  std::vector<CharIds> sources;
  sources.reserve(words.size());
  for (const std::string& word : words) sources.push_back(char_ids(chars, word));
  // Longest words come first. encode_batch sizes its columns by a batch's first word and packs
  // lengths in decreasing order, so each batch must begin with its longest word. The stable sort
  // keeps equal lengths in input order.
  std::vector<std::size_t> order(words.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return sources[a].ids.size() > sources[b].ids.size();
  });

  return with_torch_errors_as<Seq2SeqModelError>([&] {
    const auto step = static_cast<std::size_t>(batch_size);
    for (std::size_t first = 0; first < order.size(); first += step) {
      interruption_point();
      // The last batch may be shorter than batch_size.
      const std::size_t last = first + std::min(step, order.size() - first);
      std::vector<const CharIds*> batch_sources;
      std::vector<const std::optional<std::string>*> batch_tags;
      for (std::size_t j = first; j < last; ++j) {
        batch_sources.push_back(&sources[order[j]]);
        batch_tags.push_back(&pos_tags[order[j]]);
      }
      const EncodedBatch batch = encode_batch(batch_sources, batch_tags);
      std::vector<std::int64_t> classes;
      if (edit) classes = edit_classes(batch.h);
      const std::vector<std::vector<std::int64_t>> ids = greedy_decode_batch(batch, never_unk);
      // Result j − first of the batch belongs to input word order[j], so the predictions come back
      // in the order of `words`.
      for (std::size_t j = first; j < last; ++j) {
        Seq2SeqPrediction& prediction = predictions[order[j]];
        prediction.text = ids_to_text(ids[j - first], sources[order[j]]);
        if (edit) prediction.edit_class = classes[j - first];
      }
    }
    return std::move(predictions);
  });
}

}  // namespace corvane
