// The word encoder of the constituency parser: per word a pretrained embedding, a delta
// embedding, an optional tag embedding, the optional character language models and the
// optional transformer, run through a bidirectional LSTM and projected to the parser's width.
// Sentences of one call share every pass.
#include <algorithm>
#include <numeric>

#include <ATen/ops/_pack_padded_sequence.h>
#include <ATen/ops/_pad_packed_sequence.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/lstm.h>
#include <ATen/ops/pad_sequence.h>
#include <ATen/ops/relu.h>
#include <ATen/ops/zeros.h>

#include "core/errors.h"
#include "core/unicode_case.h"
#include "models/analysis/constituency_model.h"
#include "models/shared/char_lm.h"
#include "models/shared/transformer_asset.h"

namespace corvane {

std::int64_t ConstituencyPlan::Impl::pretrain_id(const std::string& word) const {
  const auto found = pretrain_vocab.find(vocab_key(word, lower));
  if (found != pretrain_vocab.end() && found->second != 1) return found->second;
  return lookup_unit_id(pretrain_vocab, vocab_key(unicode_lower(word), lower));
}

namespace {

at::Tensor embed(const at::Tensor& table, std::vector<std::int64_t>& ids) {
  const at::Tensor index =
      at::from_blob(ids.data(), {static_cast<std::int64_t>(ids.size())}, at::kLong);
  return at::embedding(table, index);
}

// A bidirectional LSTM over sequences of different lengths, each read alone (no padding enters
// a recurrence): [length, input] each, [length, 2 hidden] each out, in input order. libtorch's
// LSTM over packed sequences measured faster than the shared LSTM kernel for this layer's
// usual shape (dozens of sentences, inputs over 2,000 wide, hidden 512, two layers), where its
// matrix products pay off.
std::vector<at::Tensor> run_bidirectional(const ParserLstm& lstm, std::int64_t layers,
                                          const std::vector<at::Tensor>& sequences) {
  std::vector<std::size_t> order(sequences.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return sequences[a].size(0) > sequences[b].size(0);
  });
  std::vector<at::Tensor> sorted;
  std::vector<std::int64_t> lengths;
  for (std::size_t i : order) {
    sorted.push_back(sequences[i]);
    lengths.push_back(sequences[i].size(0));
  }
  const auto batch = static_cast<std::int64_t>(sorted.size());
  const at::Tensor padded = at::pad_sequence(sorted);  // [longest, batch, input]
  const auto [data, batch_sizes] = at::_pack_padded_sequence(
      padded, at::from_blob(lengths.data(), {batch}, at::kLong), /*batch_first=*/false);
  const at::Tensor h0 = lstm.h0.expand({lstm.h0.size(0), batch, lstm.hidden}).contiguous();
  const at::Tensor c0 = lstm.c0.expand({lstm.c0.size(0), batch, lstm.hidden}).contiguous();
  const at::Tensor out = std::get<0>(at::lstm(data, batch_sizes, {h0, c0}, lstm.parameters,
                                              /*has_biases=*/true, layers, /*dropout=*/0.0,
                                              /*train=*/false, /*bidirectional=*/true));
  const at::Tensor unpacked =
      std::get<0>(at::_pad_packed_sequence(out, batch_sizes, false, 0.0, lengths.front()));
  std::vector<at::Tensor> results(sequences.size());
  for (std::size_t j = 0; j < order.size(); ++j)
    results[order[j]] = unpacked.select(1, static_cast<std::int64_t>(j)).narrow(0, 0, lengths[j]);
  return results;
}

}  // namespace

std::vector<at::Tensor> ConstituencyPlan::Impl::encode_words(
    const std::vector<std::vector<std::string>>& words,
    const std::vector<std::vector<std::string>>& tags,
    std::span<const std::size_t> sentences) const {
  // Every word of every sentence in one column of ids per embedding.
  std::vector<std::int64_t> pretrain_ids, delta_ids, tag_ids;
  std::vector<std::vector<std::string>> texts;
  texts.reserve(sentences.size());
  for (std::size_t s : sentences) {
    for (const std::string& word : words[s]) {
      pretrain_ids.push_back(pretrain_id(word));
      delta_ids.push_back(lookup_unit_id(delta_vocab, word));
    }
    if (tag_embedding_dim > 0)
      for (const std::string& tag : tags[s]) tag_ids.push_back(lookup_unit_id(tag_vocab, tag));
    texts.push_back(words[s]);
  }
  std::vector<at::Tensor> pieces{embed(tensor("embedding.weight"), pretrain_ids),
                                 embed(tensor("delta_embedding.weight"), delta_ids)};
  if (tag_embedding_dim > 0) pieces.push_back(embed(tensor("tag_embedding.weight"), tag_ids));
  for (const CharLMPtr* charlm : {&forward_charlm, &backward_charlm}) {
    if (*charlm) pieces.push_back(at::cat((*charlm)->encode_batch(texts), 0));
  }
  const at::Tensor features = at::cat(pieces, 1);  // [all words, input]

  // Each sentence's rows: its words, between the boundary rows when the model has them.
  std::vector<at::Tensor> sequences;
  sequences.reserve(sentences.size());
  std::int64_t first = 0;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const auto count = static_cast<std::int64_t>(texts[i].size());
    at::Tensor rows = features.narrow(0, first, count);
    first += count;
    if (sentence_boundaries)
      rows = at::cat({tensor("word_start_embedding").reshape({1, -1}), rows,
                      tensor("word_end_embedding").reshape({1, -1})},
                     0);
    if (transformer) {
      const at::Tensor vectors = transformer->encode(texts[i], sentence_boundaries);
      if (vectors.size(0) != rows.size(0))
        throw ConstituencyModelError("constituency word encoder omitted sentence sentinels");
      rows = at::cat({rows, vectors}, 1);
    }
    sequences.push_back(std::move(rows));
  }

  std::vector<at::Tensor> encoded = run_bidirectional(word_lstm, num_lstm_layers, sequences);
  for (at::Tensor& rows : encoded) {
    rows = at::relu(at::linear(rows, tensor("word_to_constituent.weight"),
                               tensor("word_to_constituent.bias")));
    if (!sentence_boundaries) {
      const at::Tensor zero = at::zeros({1, rows.size(1)}, rows.options());
      rows = at::cat({zero, rows, zero}, 0);
    }
  }
  return encoded;
}

}  // namespace corvane
