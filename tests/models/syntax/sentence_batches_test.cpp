// Grouping the sentences of a batched call: longest first, stable among equal lengths, cut
// greedily under the sentence and position limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "models/syntax/sentence_batches.h"

namespace corvane {
namespace {

using Batches = std::vector<std::vector<std::size_t>>;

// Gives count sentences of one length, so every batch cut falls on the sentence limit alone.
std::vector<std::int64_t> repeated(std::int64_t length, std::size_t count) {
  return std::vector<std::int64_t>(count, length);
}

TEST(SentenceBatches, LongestFirstUnderBothLimits) {
  const struct {
    const char* name;
    std::vector<std::int64_t> rows;
    SentenceBatchLimits limits;
    // Indices into rows, batch by batch; the limits give the sentence count first, then the
    // positions.
    Batches batches;
  } cases[] = {
      {"two sentences a batch", {3, 7, 7, 5}, {2, 5000}, {{1, 2}, {3, 0}}},
      {"equal lengths keep their order", {4, 4, 4}, {2, 100}, {{0, 1}, {2}}},
      {"sentences without rows take no place", {0, 2, 0, 1}, {250, 5000}, {{1, 3}}},
      {"positions count at the longest", {2600, 2600, 10}, {250, 5000}, {{0}, {1}, {2}}},
      {"a long sentence alone", {6000, 3}, {250, 5000}, {{0}, {1}}},
      {"a batch of positions only", {2500, 2500, 2501, 2501},
       {INT64_MAX, 5000}, {{2}, {3}, {0, 1}}},
      {"a limit below one still takes one", {2, 1}, {0, 0}, {{0}, {1}}},
      {"nothing", {}, {250, 5000}, {}},
  };
  // A batch takes its count times its longest row in positions, and a limit met exactly still
  // fits: each 2501 runs alone since 2 × 2501 = 5002, while the two 2500s make exactly 5000.
  for (const auto& c : cases)
    EXPECT_EQ(length_sorted_batches(c.rows, c.limits), c.batches) << c.name;
}

TEST(SentenceBatches, ThreeHundredOneWordSentencesMakeTwoBatches) {
  // Equal lengths keep input order, so the 250-sentence limit cuts after index 249 while 250
  // positions stay far below 5000.
  const auto batches = length_sorted_batches(repeated(1, 300), {250, 5000});
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 250u);
  EXPECT_EQ(batches[1].front(), 250u);
  EXPECT_EQ(batches[1].size(), 50u);
}

TEST(SentenceBatches, HugeLimitsDoNotOverflow) {
  // count × longest would overflow 64 bits; the batch stops instead of wrapping around.
  const auto batches =
      length_sorted_batches(std::vector<std::int64_t>{INT64_MAX / 2 + 1, INT64_MAX / 2 + 1},
                            {INT64_MAX, INT64_MAX});
  // Each sentence alone fits, as one times its length stays below INT64_MAX.
  EXPECT_EQ(batches, (Batches{{0}, {1}}));
}

}  // namespace
}  // namespace corvane
