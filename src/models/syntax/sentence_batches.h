#pragma once

// How the tagger and the parser group the sentences of a batched call: sorted by their number of
// rows, longest first (a stable sort, so equal lengths keep input order), then cut greedily so
// that no batch holds more sentences, or more positions counted at its longest sentence, than
// the model allows; a sentence beyond the limits alone still forms a batch.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace corvane {

struct SentenceBatchLimits {
  std::int64_t max_sentences = std::numeric_limits<std::int64_t>::max();
  std::int64_t max_positions = std::numeric_limits<std::int64_t>::max();
};

// The batches, each a list of sentence indices in batch order (longest first). Sentences of
// zero rows take no place in any batch.
std::vector<std::vector<std::size_t>> length_sorted_batches(std::span<const std::int64_t> rows,
                                                            SentenceBatchLimits limits);

}  // namespace corvane
