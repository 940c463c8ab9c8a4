// The rough candidates computed a block of rows at a time against one top-k over the whole
// masked score matrix: the same candidates, in the same order, with the same scores, bit for
// bit. Most vectors hold small integers, so every score is exact whatever the product's summing
// order, and ties are everywhere: the block layout alone could make a difference. Vectors of
// random floats check that the blocks' products round as the whole matrix's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <ATen/TensorOperators.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/full.h>
#include <ATen/ops/isnan.h>
#include <ATen/ops/masked_select.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/tensor.h>
#include <ATen/ops/topk.h>
#include <ATen/ops/zeros.h>
#include <c10/core/InferenceMode.h>

#include "models/analysis/coref_rough_candidates.h"

namespace corvane {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// [rows, width] of integers in [-2, 2], as floats.
at::Tensor small_integers(std::int64_t rows, std::int64_t width, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> draw(-2, 2);
  std::vector<float> values(static_cast<std::size_t>(rows * width));
  for (float& value : values) value = static_cast<float>(draw(generator));
  return at::tensor(values).reshape({rows, width});
}

// The whole matrix, masked, and one top-k over it.
CorefCandidates unblocked(const at::Tensor& projected, const at::Tensor& words, std::int64_t k) {
  const std::int64_t n = words.size(0);
  const at::Tensor mask = at::full({n, n}, -kInfinity, at::TensorOptions().dtype(at::kFloat)).triu(0);
  auto [scores, indices] = at::topk(at::mm(projected, words.t()) + mask, std::min(k, n), 1, true, false);
  return {indices.contiguous(), scores.contiguous()};
}

// Equal bits, except that any NaN equals any NaN.
bool same_floats(const at::Tensor& a, const at::Tensor& b) {
  if (a.sizes() != b.sizes()) return false;
  const float* x = a.const_data_ptr<float>();
  const float* y = b.const_data_ptr<float>();
  for (std::int64_t i = 0; i < a.numel(); ++i) {
    if (std::isnan(x[i]) && std::isnan(y[i])) continue;
    if (std::memcmp(x + i, y + i, sizeof(float)) != 0) return false;
  }
  return true;
}

void expect_same_candidates(const at::Tensor& projected, const at::Tensor& words, std::int64_t k,
                            std::int64_t block_rows, const std::string& label) {
  const CorefCandidates expected = unblocked(projected, words, k);
  const CorefCandidates got = coref_rough_candidates(projected, words, k, block_rows);
  ASSERT_TRUE(at::equal(got.indices, expected.indices)) << label;
  EXPECT_TRUE(same_floats(got.scores, expected.scores)) << label;
}

// Rows whose kept scores hold a repeated value: ties that the top-k broke.
std::int64_t rows_with_ties(const at::Tensor& scores) {
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < scores.size(0); ++i) {
    const at::Tensor row = std::get<0>(scores[i].sort());
    count += (row.narrow(0, 1, row.size(0) - 1) == row.narrow(0, 0, row.size(0) - 1)).any().item<bool>();
  }
  return count;
}

class CorefRoughCandidates : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    threads_ = at::get_num_threads();
    at::set_num_threads(GetParam());
  }
  void TearDown() override { at::set_num_threads(threads_); }

 private:
  int threads_ = 1;
  c10::InferenceMode guard_;
};

TEST_P(CorefRoughCandidates, BlocksChooseAsTheWholeMatrix) {
  struct Case {
    std::int64_t words;
    std::int64_t k;
  };
  // Fewer words than candidates (masked candidates kept), as many, a few more, and documents
  // of several blocks of the default size.
  const Case cases[] = {{1, 6}, {2, 6}, {5, 50}, {49, 50}, {50, 50}, {51, 50}, {64, 6},
                        {65, 6}, {130, 50}, {200, 3}, {300, 1}};
  const std::int64_t width = 6;
  unsigned seed = 1;
  for (const Case& c : cases) {
    at::Tensor words = small_integers(c.words, width, seed++);
    at::Tensor projected = small_integers(c.words, width, seed++);
    // A word with a zero vector scores 0 with every other word: a row of ties, and a column.
    if (c.words > 3) {
      projected[2].zero_();
      words[c.words / 2].zero_();
    }
    const std::int64_t blocks[] = {1, 2, 3, 7, 16, kCorefRoughBlockRows, c.words, c.words + 3};
    for (const std::int64_t block : blocks)
      expect_same_candidates(projected, words, c.k, block,
                             std::to_string(c.words) + " words, k " + std::to_string(c.k) + ", blocks of " +
                                 std::to_string(block));
  }
  // The fixture's scores tie often enough to test the order the top-k gives them.
  const at::Tensor words = small_integers(130, width, 99);
  EXPECT_GT(rows_with_ties(unblocked(small_integers(130, width, 98), words, 50).scores), 100);
}

TEST_P(CorefRoughCandidates, FloatScoresRoundAsInTheWholeMatrix) {
  // Word vectors of a trained model's width, whose scores round: a document whose last block
  // would be a few rows long, and one that fits in a block.
  for (const std::int64_t n : {200, 37}) {
    std::mt19937 generator(static_cast<unsigned>(n));
    std::normal_distribution<float> draw(0.0f, 1.0f);
    std::vector<float> values(static_cast<std::size_t>(2 * n * 256));
    for (float& value : values) value = draw(generator);
    const at::Tensor both = at::tensor(values).reshape({2, n, 256});
    expect_same_candidates(both[0], both[1], 50, kCorefRoughBlockRows, std::to_string(n) + " words");
  }
}

TEST_P(CorefRoughCandidates, ScoresThatAreNotFiniteStillMaskAsTheWholeMatrix) {
  // A score that overflows to infinity, or a NaN, makes its masked score NaN rather than minus
  // infinity, and the top-k keeps NaN first: then the masked scores must be computed too. In
  // each case row 40 keeps a masked NaN candidate, at word 70 or 55.
  const float huge = std::ldexp(1.0f, 100);
  struct Case {
    const char* name;
    void (*spoil)(at::Tensor& projected, at::Tensor& words, float huge);
    std::int64_t masked_nan_word;
  };
  const Case cases[] = {
      {"products overflow",
       [](at::Tensor& projected, at::Tensor& words, float huge) {
         projected[40].fill_(huge);
         words[70].fill_(huge);
         words[10].mul_(huge);
         projected[80].mul_(-huge);
       },
       70},
      {"a NaN",
       [](at::Tensor&, at::Tensor& words, float) { words[55][1] = std::numeric_limits<float>::quiet_NaN(); },
       55},
  };
  const std::int64_t n = 90;
  for (const Case& c : cases) {
    at::Tensor words = small_integers(n, 5, 7);
    at::Tensor projected = small_integers(n, 5, 8);
    c.spoil(projected, words, huge);
    // Not blocks of one row: a one-row product is a matrix-vector product, whose overflow can
    // differ from the whole matrix's (NaN instead of minus infinity).
    for (const std::int64_t block : {2, 3, 64, 90})
      expect_same_candidates(projected, words, 6, block,
                             std::string(c.name) + ", blocks of " + std::to_string(block));
    const CorefCandidates expected = unblocked(projected, words, 6);
    const at::Tensor kept = expected.indices[40] == c.masked_nan_word;
    ASSERT_TRUE(kept.any().item<bool>()) << c.name;
    EXPECT_TRUE(at::isnan(expected.scores[40].masked_select(kept)).all().item<bool>()) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, CorefRoughCandidates, testing::Values(1, 3));

TEST(CorefRoughCandidatesArguments, AreChecked) {
  c10::InferenceMode guard;
  const at::Tensor a = at::zeros({4, 3});
  EXPECT_THROW(coref_rough_candidates(a, at::zeros({4, 2}), 2, 8), std::invalid_argument);
  EXPECT_THROW(coref_rough_candidates(a, a, 0, 8), std::invalid_argument);
  EXPECT_THROW(coref_rough_candidates(a, a, 2, 0), std::invalid_argument);
  EXPECT_THROW(coref_rough_candidates(a, a.to(at::kDouble), 2, 8), std::invalid_argument);
  const CorefCandidates none = coref_rough_candidates(at::zeros({0, 3}), at::zeros({0, 3}), 5, 8);
  EXPECT_EQ(none.indices.sizes(), (at::IntArrayRef{0, 0}));
}

}  // namespace
}  // namespace corvane
