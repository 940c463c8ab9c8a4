// The discrete steps of coreference scoring: distance buckets, relative positions, clusters from
// antecedent links, and the choice of a mention's first and last word.
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "models/analysis/coref_clusters.h"

namespace corvane {
namespace {

TEST(CorefClusters, DistanceBuckets) {
  // (distance, bucket): one to four words apart each have their bucket, then powers of two, all
  // of 64 and more share the last; a candidate at or after the word counts as distance 1.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {7, 4}, {8, 5}, {15, 5}, {16, 6},
      {31, 6}, {32, 7}, {63, 7}, {64, 8}, {1000, 8}, {0, 0}, {-5, 0}};
  for (const auto& [distance, bucket] : cases)
    EXPECT_EQ(coref_distance_bucket(100, 100 - distance), bucket) << distance;
}

TEST(CorefClusters, RelativePositions) {
  // (head, word, position): 63 is the head itself; more than 63 away either way is 127.
  const std::int64_t cases[][3] = {{5, 5, 63},  {5, 4, 64},   {4, 5, 62},  {63, 0, 126},
                                   {0, 63, 0},  {64, 0, 127}, {0, 64, 127}, {70, 0, 127},
                                   {0, 70, 127}};
  for (const auto& c : cases) EXPECT_EQ(coref_relative_position(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

TEST(CorefClusters, LinkedWordsFormClustersOrderedByTheirFirstWord) {
  using Links = std::vector<std::pair<std::int64_t, std::int64_t>>;
  using Clusters = std::vector<std::vector<std::int64_t>>;
  EXPECT_EQ(coref_clusters(10, Links{{9, 5}, {7, 2}}, {}), (Clusters{{2, 7}, {5, 9}}));
  // Links join transitively and may repeat; unlinked words belong to no cluster.
  EXPECT_EQ(coref_clusters(8, Links{{3, 1}, {1, 0}, {5, 3}, {3, 1}, {7, 6}}, {}),
            (Clusters{{0, 1, 3, 5}, {6, 7}}));
  // A flagged word forms a cluster of its own only when nothing links it.
  const std::vector<bool> flags = {false, true, false, false, true, false, false, false};
  EXPECT_EQ(coref_clusters(8, Links{{3, 1}}, flags), (Clusters{{1, 3}, {4}}));
  EXPECT_EQ(coref_clusters(3, Links{}, {}), Clusters{});
  EXPECT_THROW(coref_clusters(3, Links{{0, 3}}, {}), std::out_of_range);
}

TEST(CorefClusters, MentionSpansTakeTheFirstBestScoreOnTheirSideOfTheHead) {
  const std::vector<std::int64_t> sentence = {10, 11, 12, 13, 14};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::int64_t head;
    std::vector<float> starts;
    std::vector<float> ends;
    std::pair<std::int64_t, std::int64_t> span;
  };
  const Case cases[] = {
      // The best start after the head and the best end before it do not count.
      {"sides of the head", 12, {0, 2, 1, 9, 0}, {9, 0, 1, 0, 3}, {11, 15}},
      {"ties go to the first", 12, {2, 2, 2, 0, 0}, {0, 0, 5, 5, 5}, {10, 13}},
      {"NaN never wins", 12, {nan, 1, nan, 0, 0}, {0, 0, nan, 1, nan}, {11, 14}},
      {"nothing beats nothing", 11, {nan, nan, 0, 0, 0}, {0, nan, nan, nan, nan}, {11, 12}},
      {"the head may be both ends", 10, {5, 0, 0, 0, 0}, {5, 0, 0, 0, 0}, {10, 11}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(coref_mention_span(sentence, c.head, c.starts, c.ends), c.span) << c.name;
}

}  // namespace
}  // namespace corvane
