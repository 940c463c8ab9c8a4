// The tokenizer network: embeddings and unit features through two stacked bidirectional LSTMs,
// token, sentence and multi-word-token heads on both, scores per label, argmax. One window of
// one paragraph at a time, or up to batch_size short paragraphs packed together.
#include <algorithm>
#include <numeric>
#include <tuple>

#include <ATen/TensorOperators.h>
#include <ATen/ops/_pack_padded_sequence.h>
#include <ATen/ops/_pad_packed_sequence.h>
#include <ATen/ops/argmax.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/log_sigmoid.h>
#include <ATen/ops/lstm.h>
#include <ATen/ops/sigmoid.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"
#include "models/text/tokenizer_model.h"
#include "models/text/tokenizer_patterns.h"

namespace corvane {
namespace {

// The first heads and the gate on the first LSTM's output.
struct FirstStage {
  at::Tensor t0, s0, m0;  // [B, T, 1]; m0 undefined without the multi-word-token head
  at::Tensor gated;       // the second LSTM's input
};

FirstStage first_stage(const TokenizerPlan::Impl& model, const at::Tensor& out1) {
  FirstStage stage;
  stage.t0 = at::linear(out1, model.tensor("tok_clf.weight"), model.tensor("tok_clf.bias"));
  stage.s0 = at::linear(out1, model.tensor("sent_clf.weight"), model.tensor("sent_clf.bias"));
  if (model.use_mwt)
    stage.m0 = at::linear(out1, model.tensor("mwt_clf.weight"), model.tensor("mwt_clf.bias"));
  // A temperature of 0, below 0 or NaN leaves the first output ungated.
  stage.gated = model.hier_invtemp > 0
                    ? out1 * (1 - at::sigmoid(-stage.t0 * model.hier_invtemp))
                    : out1;
  return stage;
}

// Labels [B, T] from the second LSTM's output.
at::Tensor label_matrix(const TokenizerPlan::Impl& model, const FirstStage& stage,
                        const at::Tensor& out2) {
  const at::Tensor t = stage.t0 + at::linear(out2, model.tensor("tok_clf2.weight"));
  const at::Tensor s = stage.s0 + at::linear(out2, model.tensor("sent_clf2.weight"));
  const at::Tensor token_end = at::log_sigmoid(t);
  const at::Tensor inside = at::log_sigmoid(-t);
  const at::Tensor sentence_end = at::log_sigmoid(s);
  const at::Tensor no_sentence_end = at::log_sigmoid(-s);
  at::Tensor scores;
  if (model.use_mwt) {
    const at::Tensor m = stage.m0 + at::linear(out2, model.tensor("mwt_clf2.weight"));
    const at::Tensor mwt = at::log_sigmoid(m);
    const at::Tensor no_mwt = at::log_sigmoid(-m);
    scores = at::cat({inside, (token_end + no_sentence_end) + no_mwt,
                      (token_end + sentence_end) + no_mwt, (token_end + no_sentence_end) + mwt,
                      (token_end + sentence_end) + mwt},
                     -1);
  } else {
    scores = at::cat({inside, token_end + no_sentence_end, token_end + sentence_end}, -1);
  }
  return at::argmax(scores, -1);
}

// Ids [B, T] and features [B, T, F] embedded and joined: [B, T, E + F].
at::Tensor network_input(const TokenizerPlan::Impl& model, const at::Tensor& ids,
                         const at::Tensor& unit_features) {
  const at::Tensor embedded = at::embedding(model.tensor("embeddings.weight"), ids, model.pad_id);
  return at::cat({embedded, unit_features}, -1);
}

LabelVector copy_labels(const at::Tensor& row, std::size_t count) {
  const at::Tensor labels = row.contiguous();
  const auto* data = labels.data_ptr<std::int64_t>();
  return LabelVector(data, data + count);
}

}  // namespace

void force_sentence_end(LabelVector& labels) {
  if (labels.empty()) return;
  TokenizerLabel& last = labels.back();
  if (last == 0 || last == 1) last = 2;
  if (last == 3) last = 4;
}

LabelVector TokenizerPlan::Impl::predict_window(const Paragraph& paragraph,
                                                std::span<const std::int64_t> ids,
                                                std::span<const float> unit_features,
                                                std::size_t start, std::size_t length) const {
  if (length == 0 || start > paragraph.size() || length > paragraph.size() - start)
    throw TokenizerModelError("invalid tokenizer inference window");
  c10::InferenceMode guard;
  const auto steps = static_cast<std::int64_t>(length);
  const std::int64_t width = features.feat_dim;
  const at::Tensor id_view =
      at::from_blob(const_cast<std::int64_t*>(ids.data() + start), {1, steps}, at::kLong);
  const at::Tensor feature_view =
      at::from_blob(const_cast<float*>(unit_features.data() + start * width), {1, steps, width},
                    at::kFloat);
  const at::Tensor x = network_input(*this, id_view, feature_view);
  const at::Tensor out1 =
      std::get<0>(at::lstm(x, initial_states, rnn_params, true, 1, 0.0, false, true, true));
  const FirstStage stage = first_stage(*this, out1);
  const at::Tensor out2 = std::get<0>(
      at::lstm(stage.gated, initial_states, rnn2_params, true, 1, 0.0, false, true, true));
  return copy_labels(label_matrix(*this, stage, out2)[0], length);
}

LabelVector TokenizerPlan::Impl::predict_paragraph(const Paragraph& paragraph) const {
  const std::size_t n = paragraph.size();
  LabelVector labels;
  if (n == 0) return labels;
  const std::vector<float> unit_features = this->unit_features(paragraph);
  const std::vector<std::int64_t> ids = unit_ids(paragraph);
  labels.reserve(n);
  for (std::size_t start = 0; start < n;) {
    const std::size_t width = std::min(kTokenizerWindow, n - start);
    LabelVector window = predict_window(paragraph, ids, unit_features, start, width);
    std::size_t retained = width;
    if (n - start > kTokenizerWindow) {
      // Cut after the window's last sentence end, so that the next window starts a sentence.
      const auto last_end = std::find_if(window.rbegin(), window.rend(), [](TokenizerLabel l) {
        return l == 2 || l == 4;
      });
      if (last_end != window.rend())
        retained = static_cast<std::size_t>(window.rend() - last_end);
    }
    labels.insert(labels.end(), window.begin(), window.begin() + retained);
    start += retained;
  }
  force_sentence_end(labels);
  apply_email_url_spans(paragraph, labels);
  return labels;
}

std::vector<LabelVector> TokenizerPlan::Impl::predict_batch(
    std::span<const Paragraph* const> paragraphs) const {
  const std::size_t count = paragraphs.size();
  std::vector<LabelVector> results(count);
  if (count == 0) return results;
  // Longest first, as packing requires; equal lengths keep their order.
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return paragraphs[a]->size() > paragraphs[b]->size();
  });
  const auto batch = static_cast<std::int64_t>(count);
  const auto steps = static_cast<std::int64_t>(paragraphs[order[0]]->size());
  const std::int64_t width = features.feat_dim;
  std::vector<std::int64_t> ids(static_cast<std::size_t>(batch * steps), pad_id);
  std::vector<float> unit_features(static_cast<std::size_t>(batch * steps * width), 0.0f);
  std::vector<std::int64_t> lengths(count);
  for (std::size_t b = 0; b < count; ++b) {
    const Paragraph& paragraph = *paragraphs[order[b]];
    const std::vector<std::int64_t> row_ids = unit_ids(paragraph);
    const std::vector<float> row_features = this->unit_features(paragraph);
    std::copy(row_ids.begin(), row_ids.end(), ids.begin() + b * steps);
    std::copy(row_features.begin(), row_features.end(),
              unit_features.begin() + b * steps * width);
    lengths[b] = static_cast<std::int64_t>(paragraph.size());
  }

  at::Tensor label_rows;
  {
    c10::InferenceMode guard;
    const at::Tensor id_view = at::from_blob(ids.data(), {batch, steps}, at::kLong);
    const at::Tensor feature_view =
        at::from_blob(unit_features.data(), {batch, steps, width}, at::kFloat);
    const at::Tensor length_view = at::from_blob(lengths.data(), {batch}, at::kLong);
    const std::vector<at::Tensor> states = batch_initial_states(batch);
    // One bidirectional LSTM over the packed rows, unpacked to [B, T, 2H] with zero padding.
    auto packed_lstm = [&](const at::Tensor& input, const std::vector<at::Tensor>& params) {
      const auto [data, batch_sizes] = at::_pack_padded_sequence(input, length_view, true);
      const at::Tensor output =
          std::get<0>(at::lstm(data, batch_sizes, states, params, true, 1, 0.0, false, true));
      return std::get<0>(at::_pad_packed_sequence(output, batch_sizes, true, 0.0, steps));
    };
    const at::Tensor out1 = packed_lstm(network_input(*this, id_view, feature_view), rnn_params);
    const FirstStage stage = first_stage(*this, out1);
    const at::Tensor out2 = packed_lstm(stage.gated, rnn2_params);
    label_rows = label_matrix(*this, stage, out2).contiguous();
  }
  for (std::size_t b = 0; b < count; ++b) {
    const std::size_t position = order[b];
    LabelVector labels = copy_labels(label_rows[static_cast<std::int64_t>(b)],
                                     paragraphs[position]->size());
    force_sentence_end(labels);
    apply_email_url_spans(*paragraphs[position], labels);
    results[position] = std::move(labels);
  }
  return results;
}

std::vector<LabelVector> TokenizerPlan::Impl::predict_paragraphs(
    std::span<const Paragraph* const> paragraphs) const {
  std::vector<LabelVector> results(paragraphs.size());
  // Short paragraphs wait in the pool until it holds batch_size of them or a long one comes.
  std::vector<const Paragraph*> pool;
  std::vector<std::size_t> positions;
  pool.reserve(static_cast<std::size_t>(batch_size));
  positions.reserve(static_cast<std::size_t>(batch_size));
  auto flush_batch = [&] {
    if (pool.empty()) return;
    std::vector<LabelVector> labels = predict_batch(pool);
    for (std::size_t i = 0; i < pool.size(); ++i) results[positions[i]] = std::move(labels[i]);
    pool.clear();
    positions.clear();
  };
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (paragraphs[i]->size() <= kTokenizerWindow) {
      pool.push_back(paragraphs[i]);
      positions.push_back(i);
      if (pool.size() == static_cast<std::size_t>(batch_size)) flush_batch();
    } else {
      flush_batch();
      results[i] = predict_paragraph(*paragraphs[i]);
    }
  }
  flush_batch();
  return results;
}

}  // namespace corvane
