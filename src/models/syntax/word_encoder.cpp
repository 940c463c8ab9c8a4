#include "models/syntax/word_encoder.h"

#include <algorithm>
#include <numeric>

#include <ATen/ops/embedding.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/index_select.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/zeros.h>

#include "core/json.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "models/shared/char_lm.h"
#include "models/shared/transformer_asset.h"
#include "models/text/model_plan.h"

namespace corvane {
namespace {

// A read-only id tensor over the caller's ids, valid while they live.
at::Tensor id_tensor(std::span<const std::int64_t> ids) {
  return at::from_blob(const_cast<std::int64_t*>(ids.data()),
                       {static_cast<std::int64_t>(ids.size())}, at::kLong);
}

}  // namespace

WordEncoder::WordEncoder() = default;
WordEncoder::~WordEncoder() = default;
WordEncoder::WordEncoder(WordEncoder&&) noexcept = default;
WordEncoder& WordEncoder::operator=(WordEncoder&&) noexcept = default;

void WordEncoder::load_language_models(const std::shared_ptr<const ModelBundle>& bundle,
                                       const detail::JsonValue& assets,
                                       const std::function<void()>& swapped) {
  const detail::JsonValue& charlm = detail::member(&assets, "charlm", "assets");
  forward_charlm.reset(new CharLM(bundle, "charmodel_forward.",
                                  detail::member(&charlm, "forward", "assets.charlm")));
  backward_charlm.reset(new CharLM(bundle, "charmodel_backward.",
                                   detail::member(&charlm, "backward", "assets.charlm")));
  if (!forward_charlm->is_forward() || backward_charlm->is_forward()) swapped();
}

void WordEncoder::load_transformer(const std::shared_ptr<const ModelBundle>& bundle,
                                   const detail::JsonValue& assets) {
  transformer = std::make_unique<TransformerAsset>(
      bundle, detail::member(&assets, "transformer", "assets"));
}

std::int64_t WordEncoder::word_id(std::string_view folded) const {
  if (word_lower) return lookup_unit_id(word_vocab, unicode_lower(folded));
  return lookup_unit_id(word_vocab, folded);
}

std::int64_t WordEncoder::pretrained_id(std::string_view folded) const {
  return lookup_unit_id(pretrain_vocab, vocab_key(folded, /*lower=*/true));
}

std::vector<std::int64_t> WordEncoder::character_ids(std::string_view folded) const {
  std::vector<std::int64_t> ids;
  ids.reserve(folded.size());
  std::size_t start = 0;
  bool first = true;
  // Each code point's bytes run from its offset to the next one's.
  walk_utf8(
      folded,
      [&](std::size_t offset, char32_t) {
        if (!first) ids.push_back(lookup_unit_id(char_vocab, folded.substr(start, offset - start)));
        first = false;
        start = offset;
      },
      throw_utf8_decode_error);
  if (!first) ids.push_back(lookup_unit_id(char_vocab, folded.substr(start)));
  return ids;
}

at::Tensor WordEncoder::word_rows(std::span<const std::int64_t> ids) const {
  return at::embedding(word_embedding, id_tensor(ids));
}

at::Tensor WordEncoder::pretrained_rows(std::span<const std::int64_t> ids) const {
  return at::linear(at::embedding(pretrained_embedding, id_tensor(ids)), pretrained_projection);
}

WordTypeRows WordEncoder::type_rows(std::span<const std::string> folded) const {
  WordTypeRows rows;
  rows.type_of.reserve(folded.size());
  NameMap<std::int64_t> forms;
  std::vector<std::int64_t> word_ids;
  std::vector<std::int64_t> pretrained_ids;
  std::vector<std::vector<std::int64_t>> characters;
  for (const std::string& word : folded) {
    const auto [found, added] =
        forms.try_emplace(word, static_cast<std::int64_t>(word_ids.size()));
    rows.type_of.push_back(found->second);
    if (!added) continue;
    word_ids.push_back(word_id(word));
    pretrained_ids.push_back(pretrained_id(word));
    if (!uses_language_models()) characters.push_back(character_ids(word));
  }
  rows.word = word_rows(word_ids);
  rows.pretrained = pretrained_rows(pretrained_ids);
  if (!uses_language_models()) rows.characters = character_rows(characters);
  return rows;
}

at::Tensor WordEncoder::character_rows(std::span<const std::vector<std::int64_t>> words) const {
  return characters->encode(words);
}

std::vector<LanguageModelRows> WordEncoder::language_model_rows(
    const std::vector<std::vector<std::string>>& word_lists, CharLM::RowSharing sharing) const {
  std::vector<at::Tensor> forward = forward_charlm->encode_batch(word_lists);
  std::vector<at::Tensor> backward = backward_charlm->encode_batch(word_lists, sharing);
  std::vector<LanguageModelRows> rows(word_lists.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i] = {std::move(forward[i]), std::move(backward[i])};
  return rows;
}

at::Tensor WordEncoder::transformer_rows(const std::vector<std::string>& words,
                                         bool keep_endpoints) const {
  return transformer->encode(words, keep_endpoints);
}

at::Tensor WordEncoder::encode_stacked(const at::Tensor& rows,
                                       std::span<const std::int64_t> lengths) const {
  const auto count = static_cast<std::int64_t>(lengths.size());
  if (count == 1)
    return run_highway_lstm(highway_layers, rows.unsqueeze(0), lengths).squeeze(0);

  // The padded batch holds the sentences longest first, as packing needs; `positions` maps each
  // stacked row to its place in the flattened batch.
  std::vector<std::int64_t> order(lengths.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return lengths[a] > lengths[b]; });
  const std::int64_t steps = lengths[static_cast<std::size_t>(order[0])];
  std::vector<std::int64_t> slot(lengths.size());
  std::vector<std::int64_t> sorted_lengths;
  sorted_lengths.reserve(lengths.size());
  for (std::int64_t j = 0; j < count; ++j) {
    slot[static_cast<std::size_t>(order[j])] = j;
    sorted_lengths.push_back(lengths[static_cast<std::size_t>(order[j])]);
  }
  std::vector<std::int64_t> positions;
  positions.reserve(static_cast<std::size_t>(rows.size(0)));
  for (std::size_t i = 0; i < lengths.size(); ++i)
    for (std::int64_t t = 0; t < lengths[i]; ++t) positions.push_back(slot[i] * steps + t);

  const at::Tensor index = id_tensor(positions);
  const std::int64_t width = rows.size(1);
  const at::Tensor padded =
      at::zeros({count * steps, width}, rows.options()).index_copy(0, index, rows);
  const at::Tensor encoded =
      run_highway_lstm(highway_layers, padded.view({count, steps, width}), sorted_lengths);
  return at::index_select(encoded.reshape({count * steps, encoded.size(2)}), 0, index);
}

}  // namespace corvane
