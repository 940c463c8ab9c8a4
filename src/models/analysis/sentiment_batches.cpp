#include "models/analysis/sentiment_batches.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace corvane {

std::vector<std::vector<std::size_t>> token_budget_batches(
    std::span<const std::size_t> token_counts, std::uint64_t budget) {
  if (budget == 0) throw std::invalid_argument("sentiment batch_size must be positive");
  std::vector<std::size_t> order(token_counts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return token_counts[a] > token_counts[b];
  });

  std::vector<std::vector<std::size_t>> batches;
  std::size_t next = 0;
  while (next < order.size()) {
    std::vector<std::size_t>& batch = batches.emplace_back();
    batch.push_back(order[next]);
    std::uint64_t used = token_counts[order[next]];
    ++next;
    // The sum is compared with the budget, never subtracted from it: once a first sentence
    // alone is over the budget, "budget - used" would wrap around to a huge number and let
    // every remaining sentence in. Counts are sizes of lists in memory, so the sum cannot
    // overflow.
    while (next < order.size() && used + token_counts[order[next]] <= budget) {
      used += token_counts[order[next]];
      batch.push_back(order[next]);
      ++next;
    }
  }
  return batches;
}

}  // namespace corvane
