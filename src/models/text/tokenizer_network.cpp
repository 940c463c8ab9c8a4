// The tokenizer network: character embeddings and unit features through two stacked
// bidirectional LSTMs, token, sentence and multi-word-token heads on both, one score per label,
// the best label per unit. Paragraphs run one window at a time or up to batch_size together;
// sequences of different lengths share a pass without padding reaching the recurrence, so a
// paragraph's labels never depend on its companions.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/call_interruption.h"
#include "core/errors.h"
#include "models/shared/vector_math.h"
#include "models/text/tokenizer_model.h"
#include "models/text/tokenizer_patterns.h"

namespace corvane {
namespace {

// One head: weight [1, 2H] and an optional bias [1], read from the tensor table.
struct Head {
  const float* weight = nullptr;
  float bias = 0.0f;

  float operator()(const float* state, std::int64_t width) const {
    return dot_product(weight, state, width) + bias;
  }
};

Head head(const TokenizerPlan::Impl& model, std::string_view weight, std::string_view bias = {}) {
  Head result;
  result.weight = model.tensor(weight).data_ptr<float>();
  if (!bias.empty()) result.bias = model.tensor(bias).data_ptr<float>()[0];
  return result;
}

// The index of the largest score; the lowest index wins ties and NaN never wins.
TokenizerLabel best_label(const float* scores, int count) {
  int best = 0;
  for (int i = 1; i < count; ++i)
    if (scores[i] > scores[best] || (std::isnan(scores[best]) && !std::isnan(scores[i])))
      best = i;
  return best;
}

// Rows per network pass in a batch.
constexpr std::size_t kRowsPerPass = 6;

}  // namespace

void force_sentence_end(LabelVector& labels) {
  if (labels.empty()) return;
  TokenizerLabel& last = labels.back();
  if (last == 0 || last == 1) last = 2;
  if (last == 3) last = 4;
}

std::vector<LabelVector> TokenizerPlan::Impl::run_network(std::span<const NetworkRow> rows) const {
  interruption_point();
  const auto row_count = static_cast<std::int64_t>(rows.size());
  std::vector<LabelVector> labels(rows.size());
  if (rows.empty()) return labels;
  const at::Tensor& embedding = tensor("embeddings.weight");
  const std::int64_t vocabulary = embedding.size(0);
  const std::int64_t emb = embedding.size(1);
  const std::int64_t feat = features.feat_dim;
  const std::int64_t input_size = emb + feat;
  const std::int64_t hidden = hidden_dim;
  const std::int64_t width = 2 * hidden;
  const auto steps = static_cast<std::int64_t>(rows[0].ids.size());
  std::vector<std::int64_t> lengths(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r)
    lengths[r] = static_cast<std::int64_t>(rows[r].ids.size());

  // Embedded characters joined with their features.
  std::vector<float> x(static_cast<std::size_t>(row_count * steps * input_size), 0.0f);
  const float* embedding_data = embedding.data_ptr<float>();
  for (std::int64_t r = 0; r < row_count; ++r) {
    for (std::int64_t t = 0; t < lengths[r]; ++t) {
      const std::int64_t id = rows[r].ids[t];
      if (id < 0 || id >= vocabulary)
        throw TokenizerModelError("tokenizer vocabulary id lies outside the embedding");
      float* out = x.data() + (r * steps + t) * input_size;
      std::copy_n(embedding_data + id * emb, emb, out);
      std::copy_n(rows[r].features.data() + t * feat, feat, out + emb);
    }
  }

  std::vector<float> out1(static_cast<std::size_t>(row_count * steps * width));
  rnn->run(x, lengths, steps, out1);

  const Head token1 = head(*this, "tok_clf.weight", "tok_clf.bias");
  const Head sentence1 = head(*this, "sent_clf.weight", "sent_clf.bias");
  const Head token2 = head(*this, "tok_clf2.weight");
  const Head sentence2 = head(*this, "sent_clf2.weight");
  Head mwt1, mwt2;
  if (use_mwt) {
    mwt1 = head(*this, "mwt_clf.weight", "mwt_clf.bias");
    mwt2 = head(*this, "mwt_clf2.weight");
  }
  // First heads, and the gate: the second LSTM reads the first's output scaled down where a
  // token end is unlikely (a temperature of 0, below 0 or NaN leaves it unchanged).
  const std::size_t positions = static_cast<std::size_t>(row_count * steps);
  std::vector<float> t0(positions), s0(positions), m0(positions);
  std::vector<float> gated(out1.size(), 0.0f);
  const bool gate = hier_invtemp > 0;
  const auto invtemp = static_cast<float>(hier_invtemp);
  for (std::int64_t r = 0; r < row_count; ++r) {
    for (std::int64_t t = 0; t < lengths[r]; ++t) {
      const std::size_t p = static_cast<std::size_t>(r * steps + t);
      const float* state = out1.data() + p * width;
      t0[p] = token1(state, width);
      s0[p] = sentence1(state, width);
      if (use_mwt) m0[p] = mwt1(state, width);
      const float scale = gate ? 1.0f - sigmoid_value(-t0[p] * invtemp) : 1.0f;
      for (std::int64_t k = 0; k < width; ++k) gated[p * width + k] = state[k] * scale;
    }
  }

  std::vector<float> out2(out1.size());
  rnn2->run(gated, lengths, steps, out2);

  for (std::int64_t r = 0; r < row_count; ++r) {
    LabelVector& row_labels = labels[static_cast<std::size_t>(r)];
    row_labels.resize(static_cast<std::size_t>(lengths[r]));
    for (std::int64_t t = 0; t < lengths[r]; ++t) {
      const std::size_t p = static_cast<std::size_t>(r * steps + t);
      const float* state = out2.data() + p * width;
      const float token = t0[p] + token2(state, width);
      const float sentence = s0[p] + sentence2(state, width);
      const float end = log_sigmoid_value(token);
      const float inside = log_sigmoid_value(-token);
      const float ends_sentence = log_sigmoid_value(sentence);
      const float continues = log_sigmoid_value(-sentence);
      float scores[5];
      scores[0] = inside;
      if (use_mwt) {
        const float mwt_value = m0[p] + mwt2(state, width);
        const float mwt = log_sigmoid_value(mwt_value);
        const float plain = log_sigmoid_value(-mwt_value);
        scores[1] = (end + continues) + plain;
        scores[2] = (end + ends_sentence) + plain;
        scores[3] = (end + continues) + mwt;
        scores[4] = (end + ends_sentence) + mwt;
      } else {
        scores[1] = end + continues;
        scores[2] = end + ends_sentence;
      }
      row_labels[static_cast<std::size_t>(t)] = best_label(scores, use_mwt ? 5 : 3);
    }
  }
  return labels;
}

LabelVector TokenizerPlan::Impl::predict_window(const Paragraph& paragraph,
                                                std::span<const std::int64_t> ids,
                                                std::span<const float> unit_features,
                                                std::size_t start, std::size_t length) const {
  if (length == 0 || start > paragraph.size() || length > paragraph.size() - start)
    throw TokenizerModelError("invalid tokenizer inference window");
  const auto width = static_cast<std::size_t>(features.feat_dim);
  const NetworkRow row{ids.subspan(start, length),
                       unit_features.subspan(start * width, length * width)};
  return std::move(run_network({&row, 1})[0]);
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
      // Without one, cut after its last token end instead: the units past it were labelled
      // without the text to their right, so a word cut by the window's edge would otherwise be
      // glued to the next window's first word. A window with no end of either kind lies inside
      // one word, and its last unit, that word's last character if the word ends at the edge,
      // was labelled without seeing the space after it: keep all but that unit, and label it
      // again as the next window's first, with the text to its right. The window is full here,
      // so at least one unit is kept and the loop advances.
      static_assert(kTokenizerWindow > 1);
      const auto units_through_last = [&window](auto is_end) {
        const auto found = std::find_if(window.rbegin(), window.rend(), is_end);
        return static_cast<std::size_t>(window.rend() - found);
      };
      std::size_t cut = units_through_last([](TokenizerLabel l) { return l == 2 || l == 4; });
      if (cut == 0) cut = units_through_last([](TokenizerLabel l) { return l == 1 || l == 3; });
      retained = cut != 0 ? cut : width - 1;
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
  // Longest first, so that the rows still running at any step are a prefix; equal lengths keep
  // their order.
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return paragraphs[a]->size() > paragraphs[b]->size();
  });
  std::vector<std::vector<std::int64_t>> ids(count);
  std::vector<std::vector<float>> unit_features(count);
  std::vector<NetworkRow> rows(count);
  for (std::size_t b = 0; b < count; ++b) {
    const Paragraph& paragraph = *paragraphs[order[b]];
    if (paragraph.size() > kTokenizerWindow)
      throw TokenizerModelError("invalid tokenizer inference window");
    ids[b] = unit_ids(paragraph);
    unit_features[b] = this->unit_features(paragraph);
    rows[b] = {ids[b], unit_features[b]};
  }
  // The rows go through the network a few at a time: they are independent, and small groups
  // keep the recurrence's working set in cache.
  std::vector<LabelVector> labels;
  labels.reserve(count);
  for (std::size_t first = 0; first < count; first += kRowsPerPass) {
    const std::size_t group = std::min(kRowsPerPass, count - first);
    for (LabelVector& row_labels : run_network(std::span(rows).subspan(first, group)))
      labels.push_back(std::move(row_labels));
  }
  for (std::size_t b = 0; b < count; ++b) {
    const std::size_t position = order[b];
    force_sentence_end(labels[b]);
    apply_email_url_spans(*paragraphs[position], labels[b]);
    results[position] = std::move(labels[b]);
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
