/*
 * Turns coreference model outputs into discrete features and results. It maps word pairs to
 * distance buckets and span positions, groups antecedent links into clusters, and picks mention
 * boundaries from per-word scores.
 */
#include "models/analysis/coref_clusters.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace corvane {

std::int64_t coref_distance_bucket(std::int64_t word, std::int64_t candidate) {
  // For example, word 20 and candidate 3 give d = 17; bit_width(17) = 5, so the log is 4 and the
  // bucket is 6. Any d of 128 or more clamps to bucket 8.
  const std::int64_t distance = std::max<std::int64_t>(word - candidate, 1);
  if (distance < 5) return distance - 1;
  const auto log2 = static_cast<std::int64_t>(std::bit_width(static_cast<std::uint64_t>(distance))) - 1;
  return std::min<std::int64_t>(log2, 6) + 2;
}

std::int64_t coref_relative_position(std::int64_t head, std::int64_t word) {
  const std::int64_t position = head - word + 63;
  // For example, head 10 and word 12 give 61, while word 80 gives -7, which becomes 127.
  return position >= 0 && position <= 126 ? position : 127;
}

std::vector<std::vector<std::int64_t>> coref_clusters(
    std::int64_t n, std::span<const std::pair<std::int64_t, std::int64_t>> links,
    const std::vector<bool>& singleton) {
  const auto count = static_cast<std::size_t>(n);
  std::vector<std::vector<std::int64_t>> linked(count);
  for (const auto& [a, b] : links) {
    // Endpoints are checked before any indexing, so a bad link throws instead of writing out of
    // bounds.
    if (a < 0 || b < 0 || a >= n || b >= n) throw std::out_of_range("coref link names no word");
    linked[static_cast<std::size_t>(a)].push_back(b);
    linked[static_cast<std::size_t>(b)].push_back(a);
  }
  std::vector<bool> visited(count, false);
  std::vector<std::vector<std::int64_t>> clusters;
  std::vector<std::int64_t> stack;
  for (std::size_t i = 0; i < count; ++i) {
    // Only linked words start a search; the shared visited flags ensure each connected group is
    // collected once.
    if (linked[i].empty() || visited[i]) continue;
    std::vector<std::int64_t> cluster;
    stack.assign(1, static_cast<std::int64_t>(i));
    while (!stack.empty()) {
      const std::int64_t word = stack.back();
      stack.pop_back();
      // A word reachable through several links is pushed more than once, and this check skips the
      // repeats.
      if (visited[static_cast<std::size_t>(word)]) continue;
      visited[static_cast<std::size_t>(word)] = true;
      cluster.push_back(word);
      for (const std::int64_t next : linked[static_cast<std::size_t>(word)]) stack.push_back(next);
    }
    std::sort(cluster.begin(), cluster.end());
    clusters.push_back(std::move(cluster));
  }
  // Singleton flags past n are ignored, and a shorter flag vector covers only its prefix.
  for (std::size_t i = 0; i < count && i < singleton.size(); ++i)
    if (singleton[i] && !visited[i]) clusters.push_back({static_cast<std::int64_t>(i)});
  // The clusters are disjoint and each is sorted, so a lexicographic sort orders them by first
  // word.
  std::sort(clusters.begin(), clusters.end());
  return clusters;
}

std::pair<std::int64_t, std::int64_t> coref_mention_span(std::span<const std::int64_t> sentence,
                                                         std::int64_t head,
                                                         std::span<const float> start_scores,
                                                         std::span<const float> end_scores) {
  if (start_scores.size() != sentence.size() || end_scores.size() != sentence.size())
    throw std::invalid_argument("coref span scores must cover the sentence");
  constexpr float lowest = -std::numeric_limits<float>::infinity();
  std::int64_t start = head;
  std::int64_t last = head;
  // The strict comparisons below keep the first of equal scores, and a NaN never wins. If no score
  // wins, the span stays {head, head + 1}.
  float best_start = lowest;
  float best_end = lowest;
  for (std::size_t q = 0; q < sentence.size(); ++q) {
    const std::int64_t word = sentence[q];
    if (word <= head && start_scores[q] > best_start) {
      best_start = start_scores[q];
      start = word;
    }
    if (word >= head && end_scores[q] > best_end) {
      best_end = end_scores[q];
      last = word;
    }
  }
  return {start, last + 1};
}

}  // namespace corvane
