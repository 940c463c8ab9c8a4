// The classifier's network over one batch: word vectors, the optional BiLSTM, convolutions with
// max pooling, and the fully connected layers.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/ops/add.h>
#include <ATen/ops/amax.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/conv2d.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/lstm.h>
#include <ATen/ops/relu.h>
#include <ATen/ops/where.h>
#include <ATen/ops/zeros.h>

#include "core/unicode_case.h"
#include "models/analysis/sentiment_model.h"
#include "models/shared/char_lm.h"

namespace corvane {
namespace {

// The rows of `pieces` (piece b holds list b's word rows) written into the first rows of each
// list's block of a zero [B, T, width] tensor of `options`.
at::Tensor scatter_word_rows(const std::vector<at::Tensor>& pieces, std::int64_t padded_length,
                             std::int64_t width, const at::TensorOptions& options) {
  const auto batch = static_cast<std::int64_t>(pieces.size());
  at::Tensor out = at::zeros({batch, padded_length, width}, options);
  for (std::int64_t b = 0; b < batch; ++b) {
    const at::Tensor& rows = pieces[static_cast<std::size_t>(b)];
    if (rows.size(0) > 0) out[b].narrow(0, 0, rows.size(0)).copy_(rows);
  }
  return out;
}

}  // namespace

// Padding positions take part in the recurrence as the trained model saw them: every row runs
// the batch's full length, so a sentence's vector depends on the padded length of its batch, and
// on nothing else of it. The shared kernel computes each row from that row alone; libtorch's
// LSTM is left only to refuse the element types the kernel does not take, as the eager model
// does.
at::Tensor SentimentPlan::Impl::run_bilstm(const at::Tensor& x) const {
  if (bilstm_stack && at::isFloatingType(x.scalar_type())) {
    const std::vector<std::int64_t> lengths(static_cast<std::size_t>(x.size(0)), x.size(1));
    return bilstm_stack->run(x, lengths).output.to(x.scalar_type());
  }
  const at::Tensor h0 = at::zeros({4, x.size(0), bilstm_hidden_dim}, x.options());
  const at::Tensor c0 = at::zeros({4, x.size(0), bilstm_hidden_dim}, x.options());
  return std::get<0>(at::lstm(x, {h0, c0}, bilstm_params, /*has_biases=*/true, /*num_layers=*/2,
                              /*dropout=*/0.2, /*train=*/false, /*bidirectional=*/true,
                              /*batch_first=*/true));
}

std::int64_t SentimentPlan::Impl::pretrain_id(std::string_view word) const {
  auto find = [this](std::string_view candidate) -> std::int64_t {
    const auto found = pretrain_vocab.find(std::string_view(vocab_key(candidate, lower)));
    return found == pretrain_vocab.end() ? -1 : found->second;
  };
  if (const std::int64_t id = find(word); id >= 0) return id;
  // Possessives and quoted words: "dogs'" falls back to "dogs".
  if (word.size() > 1 && word.back() == '\'') {
    if (const std::int64_t id = find(word.substr(0, word.size() - 1)); id >= 0) return id;
  }
  if (const std::int64_t id = find(unicode_lower(word)); id >= 0) return id;
  return 1;
}

at::Tensor SentimentPlan::Impl::charlm_features(const TokenLists& batch,
                                                std::int64_t padded_length, const CharLM& model,
                                                std::string_view projection) const {
  std::vector<at::Tensor> rows = model.encode_batch(batch);
  std::int64_t width = model.hidden_size();
  if (charlm_projection > 0) {
    const std::string prefix(projection);
    const at::Tensor& bias = tensor(prefix + ".bias");
    const at::Tensor& weight = tensor(prefix + ".weight");
    // One product for the whole batch, then each list's rows again.
    const at::Tensor projected = at::linear(at::cat(rows, 0), weight, bias);
    std::int64_t start = 0;
    for (at::Tensor& piece : rows) {
      const std::int64_t count = piece.size(0);
      piece = projected.narrow(0, start, count);
      start += count;
    }
    width = charlm_projection;
  }
  return scatter_word_rows(rows, padded_length, width, tensor("embedding.weight").options());
}

at::Tensor SentimentPlan::Impl::transformer_features(const TokenLists& batch,
                                                     std::int64_t padded_length) const {
  std::vector<at::Tensor> rows;
  rows.reserve(batch.size());
  for (const auto& words : batch) rows.push_back(transformer->encode(words, false));
  return scatter_word_rows(rows, padded_length, transformer->hidden_size(),
                           tensor("embedding.weight").options());
}

at::Tensor SentimentPlan::Impl::pooled_filter(const at::Tensor& x, std::size_t n) const {
  const SentimentFilter& filter = filters[n];
  const std::string prefix = "conv_layers." + std::to_string(n);
  const std::int64_t conv_width = x.size(2);
  const std::int64_t stride = filter.two_dimensional ? filter.width : conv_width;
  at::Tensor y = at::conv2d(x.unsqueeze(1), tensor(prefix + ".weight"), tensor(prefix + ".bias"),
                            {1, stride});
  // [B, C, L, K] -> [B, C x K, L]: the K column groups of a two-dimensional filter count as
  // channels of their own, channel c's groups next to each other.
  const std::int64_t batch = y.size(0);
  const std::int64_t positions = y.size(2);
  y = y.transpose(2, 3).reshape({batch, -1, positions});
  y = at::relu(y);
  // Each group of maxpool_width consecutive channels yields its largest value over all
  // positions; an incomplete last group is dropped.
  const std::int64_t groups = y.size(1) / maxpool_width;
  if (groups == 0) return at::empty({batch, 0}, y.options());
  return at::amax(y.narrow(1, 0, groups * maxpool_width).reshape({batch, groups, -1}), {2});
}

at::Tensor SentimentPlan::Impl::pooled_features(const at::Tensor& x) const {
  std::vector<at::Tensor> banked;
  if (filter_bank && x.scalar_type() == at::kFloat) banked = filter_bank->pooled(x, maxpool_width);
  std::vector<at::Tensor> pooled;
  pooled.reserve(filters.size());
  std::size_t next_banked = 0;
  for (std::size_t n = 0; n < filters.size(); ++n) {
    if (!banked.empty() && !filters[n].two_dimensional)
      pooled.push_back(banked[next_banked++]);
    else
      pooled.push_back(pooled_filter(x, n));
  }
  return at::cat(pooled, 1);
}

at::Tensor SentimentPlan::Impl::forward(const TokenLists& batch) const {
  const at::Tensor& embedding = tensor("embedding.weight");
  const auto rows = static_cast<std::int64_t>(batch.size());
  if (rows == 0) return at::empty({0, num_classes}, embedding.options());
  std::int64_t padded_length = min_padded_length;
  for (const auto& words : batch)
    padded_length = std::max(padded_length, static_cast<std::int64_t>(words.size()));

  // The padded length can come from the bundle alone (a filter without channels has any
  // height), so the id arrays are tensors: their allocation checks rows x length for overflow
  // and refuses what cannot be allocated, and every index below is then inside them.
  const bool use_extra = extra_wordvec_method != "NONE";
  const at::Tensor ids = at::zeros({rows, padded_length}, at::kLong);
  const at::Tensor unknown = at::zeros({rows, padded_length, 1}, at::kBool);
  const at::Tensor extra_ids = at::zeros({use_extra ? rows : 0, padded_length}, at::kLong);
  std::int64_t* id_data = ids.mutable_data_ptr<std::int64_t>();
  bool* unknown_data = unknown.mutable_data_ptr<bool>();
  std::int64_t* extra_data = extra_ids.mutable_data_ptr<std::int64_t>();
  for (std::size_t b = 0; b < batch.size(); ++b) {
    const std::int64_t base = static_cast<std::int64_t>(b) * padded_length;
    for (std::size_t j = 0; j < batch[b].size(); ++j) {
      const std::string& word = batch[b][j];
      const std::int64_t id = pretrain_id(word);
      const std::int64_t cell = base + static_cast<std::int64_t>(j);
      id_data[cell] = id;
      unknown_data[cell] = id == 1;
      if (use_extra) extra_data[cell] = lookup_unit_id(extra_vocab, word);
    }
  }

  std::vector<at::Tensor> pieces;
  at::Tensor vectors = at::embedding(embedding, ids, 0);
  vectors = at::where(unknown, tensor("unk").view({1, 1, -1}), vectors);
  if (use_extra) {
    const at::Tensor extra = at::embedding(tensor("extra_embedding.weight"), extra_ids, 0);
    if (extra_wordvec_method == "SUM") {
      pieces.push_back(at::add(vectors, extra));
    } else {
      pieces.push_back(vectors);
      pieces.push_back(extra);
    }
  } else {
    pieces.push_back(vectors);
  }
  if (charlm_forward)
    pieces.push_back(charlm_features(batch, padded_length, *charlm_forward,
                                     "charmodel_forward_projection"));
  if (charlm_backward)
    pieces.push_back(charlm_features(batch, padded_length, *charlm_backward,
                                     "charmodel_backward_projection"));
  if (transformer) pieces.push_back(transformer_features(batch, padded_length));

  at::Tensor x = pieces.size() == 1 ? pieces[0] : at::cat(pieces, 2);
  if (bilstm) x = run_bilstm(x);

  at::Tensor features = pooled_features(x);
  for (std::int64_t e = 0; e < fc_layer_count; ++e) {
    const std::string prefix = "fc_layers." + std::to_string(e);
    features = at::linear(features, tensor(prefix + ".weight"), tensor(prefix + ".bias"));
    if (e + 1 < fc_layer_count) features = at::relu(features);
  }
  return features;
}

}  // namespace corvane
