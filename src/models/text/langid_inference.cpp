// Identifying texts: each text is read as code points, texts are grouped by exact length so that
// every forward pass runs on rows of equal length without padding, and each text's tag is the
// best of its summed character scores among the tags the language subset allows.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>

#include <ATen/ops/full.h>

#include "core/call_interruption.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "models/text/langid_model.h"

namespace corvane {
namespace {

// What one forward pass may hold in its buffers, in floats (64 MB): many short texts share a
// pass, long ones take fewer companions, and a text longer than the whole budget runs alone,
// segment by segment.
constexpr std::int64_t kFloatsPerPass = std::int64_t{1} << 24;

[[noreturn]] void throw_langid_utf8_error(std::size_t offset) {
  throw LangIDModelError("invalid UTF-8 sequence at byte offset " + std::to_string(offset));
}

}  // namespace

std::vector<std::vector<std::size_t>> exact_length_batches(std::span<const std::size_t> lengths,
                                                           std::size_t max_characters) {
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (std::size_t position = 0; position < lengths.size(); ++position)
    groups[lengths[position]].push_back(position);
  std::vector<std::vector<std::size_t>> batches;
  for (auto& [length, positions] : groups) {
    const std::size_t per_batch = std::max<std::size_t>(1, max_characters / std::max<std::size_t>(length, 1));
    if (positions.size() <= per_batch) {
      batches.push_back(std::move(positions));
      continue;
    }
    for (std::size_t first = 0; first < positions.size(); first += per_batch) {
      const std::size_t last = std::min(positions.size(), first + per_batch);
      batches.emplace_back(positions.begin() + static_cast<std::ptrdiff_t>(first),
                           positions.begin() + static_cast<std::ptrdiff_t>(last));
    }
  }
  return batches;
}

std::int64_t best_allowed_score(std::span<const double> scores, std::span<const float> mask) {
  std::int64_t best = -1;
  for (std::size_t i = 0; i < scores.size() && i < mask.size(); ++i) {
    if (mask[i] != 0.0f) continue;
    // Strictly greater: the lowest index keeps equal maxima. A NaN best gives way to any number;
    // a NaN candidate never compares greater.
    if (best < 0 || scores[i] > scores[static_cast<std::size_t>(best)] ||
        (std::isnan(scores[static_cast<std::size_t>(best)]) && !std::isnan(scores[i])))
      best = static_cast<std::int64_t>(i);
  }
  return best;
}

std::size_t LangIDPlan::Impl::characters_per_pass() const {
  // Per character, as libtorch's LSTM measured: its embedding and about twelve floats per
  // hidden unit (layer outputs, both directions' gates and their workspace). The widths are
  // bounded by the tensors checked at load, so the sum cannot overflow.
  const std::int64_t per_character = embedding_dim + 12 * hidden_dim;
  return static_cast<std::size_t>(std::max<std::int64_t>(1, kFloatsPerPass / per_character));
}


EncodedText LangIDPlan::Impl::encode(std::string_view text) const {
  EncodedText ids;
  ids.reserve(text.size());
  const auto* bytes = text.data();
  std::size_t previous = 0;
  bool started = false;
  // Each character is looked up by exactly its own bytes, which end where the next one starts.
  auto look_up = [&](std::size_t end) {
    const auto found = char_to_idx.find(std::string_view(bytes + previous, end - previous));
    ids.push_back(found == char_to_idx.end() ? unk_id : found->second);
  };
  walk_utf8(
      text,
      [&](std::size_t offset, char32_t) {
        if (started) look_up(offset);
        previous = offset;
        started = true;
      },
      [](std::size_t offset) { throw_langid_utf8_error(offset); });
  if (!started) throw LangIDModelError("language identification requires non-empty text");
  look_up(text.size());
  return ids;
}

at::Tensor LangIDPlan::Impl::language_mask(const std::vector<std::string>& subset) const {
  if (subset.empty()) return default_mask;
  const std::unordered_set<std::string_view> wanted(subset.begin(), subset.end());
  at::Tensor mask = at::full({static_cast<std::int64_t>(tags.size())},
                             -std::numeric_limits<float>::infinity(),
                             at::TensorOptions().dtype(at::kFloat));
  float* values = mask.data_ptr<float>();
  bool any = false;
  for (std::size_t id = 0; id < tags.size(); ++id) {
    if (wanted.contains(tags[id])) {
      values[id] = 0.0f;
      any = true;
    }
  }
  if (!any) throw LangIDModelError("LangID language subset contains no known language");
  return mask;
}

std::vector<std::string> LangIDPlan::Impl::identify_many(
    const std::vector<std::string>& texts, const std::vector<std::string>& subset) const {
  if (texts.empty()) return {};
  std::vector<EncodedText> encoded;
  encoded.reserve(texts.size());
  std::vector<std::size_t> lengths;
  lengths.reserve(texts.size());
  for (const std::string& text : texts) {
    encoded.push_back(encode(text));
    lengths.push_back(encoded.back().size());
  }
  // After encoding: a text's own error is reported before a subset error.
  const at::Tensor mask = language_mask(subset);
  std::vector<std::string> result(texts.size());
  for (const std::vector<std::size_t>& batch :
       exact_length_batches(lengths, characters_per_pass())) {
    interruption_point();
    const std::vector<std::int64_t> ids = forward(encoded, batch, mask);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (ids[i] < 0 || ids[i] >= static_cast<std::int64_t>(tags.size()))
        throw LangIDModelError("LangID classifier produced an invalid tag id");
      result[batch[i]] = tags[static_cast<std::size_t>(ids[i])];
    }
  }
  return result;
}

}  // namespace corvane
