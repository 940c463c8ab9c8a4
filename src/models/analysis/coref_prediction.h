#pragma once

// The result of coreference resolution over a list of words: clusters of word indices, each
// with the span of every clustered word and the words before which an omitted mention stands.

#include <cstdint>
#include <utility>
#include <vector>

namespace corvane {

struct CorefPrediction {
  // Word indices, each cluster ascending, clusters ordered by their first word.
  std::vector<std::vector<std::uint64_t>> word_clusters;
  // Parallel to word_clusters: the (start, end) word span of every clustered word, end
  // exclusive.
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> span_clusters;
  // Parallel to word_clusters: the clustered words before which a zero mention stands.
  std::vector<std::vector<std::uint64_t>> zero_words;
};

}  // namespace corvane
