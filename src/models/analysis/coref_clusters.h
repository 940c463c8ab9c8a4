#pragma once

// The discrete steps of coreference scoring, apart from the tensors: the distance feature of a
// word pair, the relative position of a word in its head's span, the clusters that antecedent
// links make, and the choice of a mention's first and last word from their scores.
//
// Every largest-score choice here takes the first of equal scores, and a NaN score never
// replaces the current best.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace corvane {

// The distance bucket (0 .. 8) of a candidate antecedent for a word: for d = max(word -
// candidate, 1), d - 1 below 5, else min(floor(log2 d), 6) + 2. A candidate at or after the
// word (a masked one) falls in bucket 0.
std::int64_t coref_distance_bucket(std::int64_t word, std::int64_t candidate);

// The span predictor's position index (0 .. 127) of `word` relative to `head`: head - word + 63,
// or 127 for a word more than 63 positions away on either side.
std::int64_t coref_relative_position(std::int64_t head, std::int64_t word);

// The clusters of n words: linked words (links are undirected) form a cluster, each sorted
// ascending; with singleton flags (empty: none) every unlinked flagged word is a cluster of its
// own. The clusters are ordered by their first word.
std::vector<std::vector<std::int64_t>> coref_clusters(
    std::int64_t n, std::span<const std::pair<std::int64_t, std::int64_t>> links,
    const std::vector<bool>& singleton);

// The mention around `head` within its sentence. `sentence` lists the sentence's word indices
// ascending (head among them); `start_scores` and `end_scores` hold one score per sentence word.
// The start is the sentence word at or before the head with the highest start score, the end
// the word at or after it with the highest end score (plus one: ends are exclusive).
std::pair<std::int64_t, std::int64_t> coref_mention_span(std::span<const std::int64_t> sentence,
                                                         std::int64_t head,
                                                         std::span<const float> start_scores,
                                                         std::span<const float> end_scores);

}  // namespace corvane
