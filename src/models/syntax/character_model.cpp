#include "models/syntax/character_model.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <ATen/ops/embedding.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>

namespace corvane {
namespace {

// Words run in chunks of at most this many padded character positions, so that a long list of
// words (or one very long word among short ones) never builds one huge padded tensor.
constexpr std::int64_t kChunkPositions = 16384;

}  // namespace

CharacterModel::CharacterModel(const CharacterModelWeights& weights, EncoderLstm lstm)
    : embedding_(weights.embedding), projection_(weights.projection), lstm_(std::move(lstm)) {
  const at::Tensor attention = weights.attention.to(at::kFloat).contiguous();
  attention_.assign(attention.const_data_ptr<float>(),
                    attention.const_data_ptr<float>() + attention.numel());
}

at::Tensor CharacterModel::encode(std::span<const std::vector<std::int64_t>> words) const {
  // The eager model mixes its outputs, in the embedding's type, with the float attention
  // weights: the tensor library refuses that for an integer embedding, and so does this.
  TORCH_CHECK(at::isFloatingType(embedding_.scalar_type()),
              "character embeddings must be floating point, not ", embedding_.scalar_type());
  const auto count = static_cast<std::int64_t>(words.size());
  const auto hidden = static_cast<std::int64_t>(attention_.size());
  at::Tensor vectors = at::empty({count, hidden}, embedding_.options().dtype(at::kFloat));

  // Longest first: a chunk is padded to its first word's length.
  std::vector<std::int64_t> order(words.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return words[a].size() > words[b].size();
  });

  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> lengths;
  for (std::int64_t first = 0; first < count;) {
    const auto steps = static_cast<std::int64_t>(words[order[first]].size());
    const std::int64_t room = std::max<std::int64_t>(1, kChunkPositions / steps);
    const std::int64_t last = std::min(count, first + room);
    const std::int64_t rows = last - first;
    ids.clear();
    lengths.clear();
    for (std::int64_t j = first; j < last; ++j) {
      const std::vector<std::int64_t>& word = words[order[j]];
      ids.insert(ids.end(), word.begin(), word.end());
      // Padding repeats the word's last character: the recurrence never reads it, and any id
      // the word itself holds is one the embedding has.
      ids.insert(ids.end(), static_cast<std::size_t>(steps) - word.size(), word.back());
      lengths.push_back(static_cast<std::int64_t>(word.size()));
    }
    const at::Tensor id_matrix = at::from_blob(ids.data(), {rows, steps}, at::kLong);
    const at::Tensor outputs = lstm_.run(at::embedding(embedding_, id_matrix), lengths);
    // Each word's weighted sum over its own characters, in order: libtorch's batched products
    // would add the terms up in an order that depends on the chunk's shape.
    const float* output = outputs.const_data_ptr<float>();
    float* vector_data = vectors.mutable_data_ptr<float>();
    for (std::int64_t r = 0; r < rows; ++r) {
      float* sum = vector_data + order[first + r] * hidden;
      std::fill(sum, sum + hidden, 0.0f);
      for (std::int64_t t = 0; t < lengths[static_cast<std::size_t>(r)]; ++t) {
        const float* o = output + (r * steps + t) * hidden;
        float score = 0.0f;
        for (std::int64_t c = 0; c < hidden; ++c) score += o[c] * attention_[c];
        const float weight = 1.0f / (1.0f + std::exp(-score));
        for (std::int64_t c = 0; c < hidden; ++c) sum[c] += weight * o[c];
      }
    }
    first = last;
  }
  return projection_(vectors).to(embedding_.scalar_type());
}

}  // namespace corvane
