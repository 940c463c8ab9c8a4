// Biaffine classifiers over a row and a tag's embedding row, against libtorch's bilinear map.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <ATen/ops/bilinear.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/index_select.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/randint.h>

#include "models/shared/largest_score.h"
#include "models/syntax/biaffine_group.h"

namespace corvane {
namespace {

// Appends a column of ones so the bilinear weights of shape (c, left + 1, right + 1) also hold
// linear terms and a constant; a 40 by 5 input becomes 40 by 6.
at::Tensor with_ones(const at::Tensor& x) {
  return at::cat({x, at::ones({x.size(0), 1}, x.options())}, 1);
}

// Small integers: every product and sum is exact in float32, so the two computations give the
// same scores and break ties alike.
at::Tensor integers(std::vector<std::int64_t> shape, std::int64_t low = -3, std::int64_t high = 4) {
  return at::randint(low, high, shape, at::TensorOptions().dtype(at::kFloat));
}

TEST(BiaffineGroup, ChoosesWhatTheBilinearMapScoresHighest) {
  // A fixed seed makes the random integers, and so the expected choices, repeat on every run.
  at::manual_seed(3);
  const std::int64_t rows = 40, left = 5, right = 3, tags = 7;
  const std::vector<std::int64_t> classes = {4, 1, 6};
  std::vector<at::Tensor> weights, biases;
  for (const std::int64_t c : classes) {
    weights.push_back(integers({c, left + 1, right + 1}));
    biases.push_back(integers({c}));
  }
  // This makes classifier 0's class-0 score NaN for every row; the check after the loop confirms
  // the reference never picks it, so matching it means choose skips NaN too.
  biases[0][0] = std::numeric_limits<float>::quiet_NaN();  // never chosen
  const at::Tensor table = integers({tags, right});
  const at::Tensor a = integers({rows, left}, -2, 3);
  std::vector<std::int64_t> ids(rows);
  // Since 5 and 7 share no factor, the first seven rows cover every tag: rows 0 to 3 get tags 0,
  // 5, 3, 1.
  for (std::int64_t i = 0; i < rows; ++i) ids[i] = (i * 5) % tags;
  // These are the embedding rows that choose has to look up itself from ids and table.
  const at::Tensor b = at::index_select(table, 0, at::from_blob(ids.data(), {rows}, at::kLong));

  // Results are laid out by row and then by classifier, so row i, classifier j sits at i * 3 + j.
  std::vector<std::int64_t> expected(rows * classes.size());
  for (std::size_t j = 0; j < classes.size(); ++j) {
    const at::Tensor scores = at::bilinear(with_ones(a), with_ones(b), weights[j], biases[j]);
    for (std::int64_t i = 0; i < rows; ++i)
      expected[i * classes.size() + j] =
          largest_score_index(scores[i].contiguous().data_ptr<float>(), classes[j]);
  }
  // Contracted at load, and contracted by each call.
  for (const std::int64_t budget : {BiaffineGroup::kContractionBudget, std::int64_t{0}}) {
    const BiaffineGroup group(weights, biases, table, budget);
    EXPECT_EQ(group.size(), classes.size());
    EXPECT_EQ(group.choose(a, ids, table), expected) << "budget " << budget;
    // A batch of zero rows must give an empty result under either budget.
    EXPECT_TRUE(group.choose(a.narrow(0, 0, 0), {}, table).empty());
  }
  for (std::size_t k = 0; k < expected.size(); k += classes.size()) EXPECT_NE(expected[k], 0);
}

TEST(BiaffineGroup, NoClassifiersChooseNothing) {
  const at::Tensor table = integers({3, 2});
  // With no weights or biases, choose returns nothing even for two rows.
  const BiaffineGroup group({}, {}, table);
  EXPECT_EQ(group.size(), 0u);
  const std::int64_t ids[] = {0, 2};
  EXPECT_TRUE(group.choose(integers({2, 4}), ids, table).empty());
}

}  // namespace
}  // namespace corvane
