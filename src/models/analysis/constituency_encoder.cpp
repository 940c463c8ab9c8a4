// The word encoder of the constituency parser: per word a pretrained embedding, a delta
// embedding, an optional tag embedding, the optional character language models and the
// optional transformer, run through a bidirectional LSTM and projected to the parser's width.
// Sentences of one call share every pass.
#include <algorithm>

#include <ATen/ops/cat.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/from_blob.h>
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
// a recurrence): [length, input] each, [length, 2 hidden] each out, in input order.
std::vector<at::Tensor> run_bidirectional(const ParserLstm& lstm,
                                          const std::vector<at::Tensor>& sequences) {
  std::vector<std::int64_t> lengths;
  lengths.reserve(sequences.size());
  for (const at::Tensor& sequence : sequences) lengths.push_back(sequence.size(0));
  const at::Tensor padded = at::pad_sequence(sequences, /*batch_first=*/true);
  const at::Tensor out = lstm.run(padded, lengths).output;
  std::vector<at::Tensor> results;
  results.reserve(sequences.size());
  for (std::size_t j = 0; j < sequences.size(); ++j)
    results.push_back(out.select(0, static_cast<std::int64_t>(j)).narrow(0, 0, lengths[j]));
  return results;
}

}  // namespace

LstmRun ParserLstm::run(const at::Tensor& input, std::span<const std::int64_t> lengths,
                        const at::Tensor& h0, const at::Tensor& c0) const {
  // The eager model's LSTM refuses parameters that are not floating point; so does this.
  TORCH_CHECK(stack != nullptr, "constituency LSTM parameters must be floating point");
  LstmRun run = stack->run(input, lengths, h0, c0);
  const at::ScalarType type = input.scalar_type();
  return {run.output.to(type), run.h.to(type), run.c.to(type)};
}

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

  std::vector<at::Tensor> encoded = run_bidirectional(word_lstm, sequences);
  for (at::Tensor& rows : encoded) {
    rows = at::relu(word_to_constituent(rows).to(rows.scalar_type()));
    if (!sentence_boundaries) {
      const at::Tensor zero = at::zeros({1, rows.size(1)}, rows.options());
      rows = at::cat({zero, rows, zero}, 0);
    }
  }
  return encoded;
}

}  // namespace corvane
