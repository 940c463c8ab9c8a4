#include "models/syntax/character_model.h"

#include <algorithm>
#include <numeric>

#include <ATen/ops/bmm.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/index_select.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/sigmoid.h>

namespace corvane {
namespace {

// Words run in chunks of at most this many padded character positions, so that a long list of
// words (or one very long word among short ones) never builds one huge padded tensor.
constexpr std::int64_t kChunkPositions = 16384;

}  // namespace

at::Tensor CharacterModel::encode(std::span<const std::vector<std::int64_t>> words) const {
  const auto count = static_cast<std::int64_t>(words.size());
  const std::int64_t hidden = weights_.attention.size(1);
  if (count == 0)
    return at::linear(at::empty({0, hidden}, weights_.embedding.options()), weights_.projection);

  // Longest first: a chunk is padded to its first word's length.
  std::vector<std::int64_t> order(words.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return words[a].size() > words[b].size();
  });

  std::vector<at::Tensor> chunks;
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
    const at::Tensor embedded = at::embedding(weights_.embedding, id_matrix);
    // The outputs are zero past each word's end, so those positions add nothing to the sum.
    const at::Tensor outputs = lstm_.run(embedded, lengths).to(weights_.embedding.scalar_type());
    const at::Tensor attention = at::sigmoid(at::linear(outputs, weights_.attention));
    chunks.push_back(at::bmm(attention.transpose(1, 2), outputs).squeeze(1));
    first = last;
  }
  // Back to input order.
  std::vector<std::int64_t> position(words.size());
  for (std::int64_t j = 0; j < count; ++j) position[static_cast<std::size_t>(order[j])] = j;
  const at::Tensor sorted = chunks.size() == 1 ? chunks[0] : at::cat(chunks);
  const at::Tensor vectors =
      at::index_select(sorted, 0, at::from_blob(position.data(), {count}, at::kLong));
  return at::linear(vectors, weights_.projection);
}

}  // namespace corvane
