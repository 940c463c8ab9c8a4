// Largest-score choices: the lowest index among equal maxima, never a NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <ATen/ops/from_blob.h>

#include "models/shared/largest_score.h"

namespace corvane {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(LargestScore, NaNNeverWinsAndTiesGoToTheLowestIndex) {
  const struct {
    std::vector<float> scores;
    std::int64_t index;
  } cases[] = {
      {{1, 3, 2}, 1},
      {{3, 3, 1}, 0},
      {{kNaN, 1, 2}, 2},      // argmax would pick the NaN in front
      {{1, kNaN, 0.5}, 0},
      {{kNaN, kNaN, -kInf}, 2},
      {{kNaN, kNaN}, 0},      // nothing but NaN: the first index
      {{-kInf, -kInf}, 0},
      {{5}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(largest_score_index(c.scores.data(), static_cast<std::int64_t>(c.scores.size())),
              c.index);
  }
}

TEST(LargestScore, RowsAreCutIntoGroupsInEveryElementType) {
  // Two rows of two groups: columns 0..2 and 3..4.
  std::vector<float> values = {0, kNaN, 1, 7, 7,  //
                               2, 2, kNaN, kNaN, 3};
  const at::Tensor scores = at::from_blob(values.data(), {2, 5}, at::kFloat);
  const std::int64_t bounds[] = {0, 3, 5};
  for (const at::ScalarType type : {at::kFloat, at::kDouble, at::kHalf, at::kBFloat16}) {
    EXPECT_EQ(largest_score_indices(scores.to(type), bounds),
              (std::vector<std::int64_t>{2, 0, 0, 1}))
        << type;
  }
}

}  // namespace
}  // namespace corvane
