// Grouping sentences into batches under a token budget.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/analysis/sentiment_batches.h"

namespace corvane {
namespace {

using Batches = std::vector<std::vector<std::size_t>>;

struct Case {
  std::string name;
  std::vector<std::size_t> counts;
  std::uint64_t budget;
  Batches expected;
};

TEST(SentimentBatches, LongestFirstUnderTheBudget) {
  const std::vector<Case> cases = {
      {"nothing", {}, 5000, {}},
      // The order is 3000, 2500, 10: 2500 does not fit beside 3000, 10 fits beside 2500.
      {"sorted by length", {10, 3000, 2500}, 5000, {{1}, {2, 0}}},
      // A first sentence over the budget leaves no room: the next one starts a new batch.
      {"over budget alone", {6000, 10}, 5000, {{0}, {1}}},
      {"over budget among others", {10, 6000, 7000, 20}, 5000, {{2}, {1}, {3, 0}}},
      {"exactly the budget", {3, 2, 5}, 5, {{2}, {0, 1}}},
      {"equal lengths keep input order", {2, 4, 2, 4, 2}, 6, {{1}, {3, 0}, {2, 4}}},
      {"budget of one", {1, 1, 3}, 1, {{2}, {0}, {1}}},
      {"empty sentences cost nothing", {0, 2, 0, 0}, 2, {{1, 0, 2, 3}}},
      {"huge budget", {5, 1, 9}, UINT64_MAX, {{2, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_budget_batches(c.counts, c.budget), c.expected);
  }
}

TEST(SentimentBatches, ZeroBudgetIsRefusedEvenWithoutSentences) {
  for (const std::vector<std::size_t>& counts : {std::vector<std::size_t>{}, {3}}) {
    try {
      token_budget_batches(counts, 0);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "sentiment batch_size must be positive");
    }
  }
}

}  // namespace
}  // namespace corvane
