/*
 * Groups sentence indices for batched calls. Sentences with a positive row count are sorted
 * longest first, and that order is cut greedily. A batch ends when the next sentence would exceed
 * the sentence limit or the positions bound, or when the positions product overflows.
 */
#include "models/syntax/sentence_batches.h"

#include <algorithm>

#include "models/shared/checked_size.h"

namespace corvane {

std::vector<std::vector<std::size_t>> length_sorted_batches(std::span<const std::int64_t> rows,
                                                            SentenceBatchLimits limits) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i] > 0) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rows[a] > rows[b]; });

  std::vector<std::vector<std::size_t>> batches;
  std::size_t start = 0;
  while (start < order.size()) {
    const std::int64_t longest = rows[order[start]];
    std::size_t end = start + 1;  // a batch always takes its first sentence
    while (end < order.size()) {
      // Because the order is descending, the positions are the candidate count times the first
      // sentence's rows. For example, with longest 40 and max_positions 100, two sentences fit
      // (80) but a third does not (120).
      const auto count = static_cast<std::int64_t>(end - start + 1);
      const auto positions = checked_mul(count, longest);
      if (count > limits.max_sentences || !positions || *positions > limits.max_positions) break;
      ++end;
    }
    batches.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(start),
                         order.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
  }
  return batches;
}

}  // namespace corvane
