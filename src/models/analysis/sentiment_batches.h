#pragma once

// How the sentiment classifier groups sentences into batches. Sentences are taken longest first
// (equal lengths keep their input order), so that each batch is padded to a length close to
// that of its members, and a batch takes sentences while their token counts add up to at most
// the budget; its first sentence it always takes, so one longer than the budget forms a batch
// of its own. Free of libtorch, so the rule can be tested on its own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

// The batches of sentences with these token counts under `budget`, each a list of input
// positions in processing order; the batches in processing order too. std::invalid_argument
// "sentiment batch_size must be positive" when `budget` is 0.
std::vector<std::vector<std::size_t>> token_budget_batches(
    std::span<const std::size_t> token_counts, std::uint64_t budget);

}  // namespace corvane
