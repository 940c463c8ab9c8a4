// CRF decoding against every path of small problems: scores are small integers, so that equal
// path scores are exact and ties are common, and some are NaN or infinite.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <ATen/ops/tensor.h>
#include <ATen/ops/zeros.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "models/analysis/viterbi_decode.h"

namespace corvane {
namespace {

using Path = std::vector<std::int64_t>;

// The best path by enumeration: the greatest total among paths whose total is a number; among
// equal totals, the path whose last tag is lowest, then the one before it, and so on (the
// decoder keeps the lowest tag at its final choice and at every back pointer). Nothing when no
// path's total is a finite number: among infinite totals the decoder's choices are still made
// step by step (an infinite emission absorbs the prefix it ends), so totals cannot rank them.
std::optional<Path> brute_force(const std::vector<float>& e, std::int64_t n, std::int64_t tags,
                 const std::vector<float>& r) {
  Path best(static_cast<std::size_t>(n), 0);
  float best_total = std::numeric_limits<float>::quiet_NaN();
  Path path(static_cast<std::size_t>(n), 0);
  while (true) {
    float total = e[static_cast<std::size_t>(path[0])];
    for (std::int64_t t = 1; t < n; ++t)
      total = total + r[static_cast<std::size_t>(path[t - 1] * tags + path[t])] +
              e[static_cast<std::size_t>(t * tags + path[t])];
    if (!std::isnan(total)) {
      bool better = std::isnan(best_total) || total > best_total;
      if (!better && total == best_total) {
        for (std::int64_t t = n - 1; t >= 0; --t) {
          if (path[t] != best[t]) {
            better = path[t] < best[t];
            break;
          }
        }
      }
      if (better) {
        best = path;
        best_total = total;
      }
    }
    std::int64_t t = 0;
    while (t < n && ++path[t] == tags) path[t++] = 0;
    if (t == n) break;
  }
  if (!std::isfinite(best_total)) return std::nullopt;
  return best;
}

// Integer scores in a narrow range, NaN or an infinity with the given chances.
std::vector<float> scores(std::mt19937& rng, std::size_t count, double nan_chance, double inf_chance) {
  std::uniform_int_distribution<int> value(-2, 2);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::vector<float> out;
  for (std::size_t i = 0; i < count; ++i) {
    const double c = chance(rng);
    if (c < nan_chance) {
      out.push_back(std::numeric_limits<float>::quiet_NaN());
    } else if (c < nan_chance + inf_chance) {
      out.push_back(-std::numeric_limits<float>::infinity());
    } else {
      out.push_back(static_cast<float>(value(rng)));
    }
  }
  return out;
}

TEST(ViterbiDecode, AgreesWithEveryPathEnumerated) {
  std::mt19937 rng(7);
  struct Mix {
    double nan_chance;
    double inf_chance;
  };
  for (const Mix mix : {Mix{0.0, 0.0}, Mix{0.15, 0.0}, Mix{0.0, 0.15}, Mix{0.6, 0.1}}) {
    for (std::int64_t n = 1; n <= 5; ++n) {
      for (std::int64_t tags = 1; tags <= 4; ++tags) {
        for (int trial = 0; trial < 30; ++trial) {
          const auto e = scores(rng, static_cast<std::size_t>(n * tags), mix.nan_chance, mix.inf_chance);
          const auto r = scores(rng, static_cast<std::size_t>(tags * tags), mix.nan_chance, mix.inf_chance);
          SCOPED_TRACE("n=" + std::to_string(n) + " tags=" + std::to_string(tags) +
                       " trial=" + std::to_string(trial) + " nan=" + std::to_string(mix.nan_chance));
          const Path path = viterbi_path(e.data(), n, tags, r.data());
          ASSERT_EQ(path.size(), static_cast<std::size_t>(n));
          for (const std::int64_t tag : path) ASSERT_TRUE(tag >= 0 && tag < tags);
          if (const auto expected = brute_force(e, n, tags, r)) ASSERT_EQ(path, *expected);
        }
      }
    }
  }
}

TEST(ViterbiDecode, TiesGoToTheLowestTagAndNaNNeverWins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> flat(9, 0.0f);
  // Everything equal: tag 0 throughout.
  EXPECT_EQ(viterbi_path(std::vector<float>(12, 1.0f).data(), 4, 3, flat.data()), (Path{0, 0, 0, 0}));
  // One position: the first of the equal maxima, never the NaN.
  const std::vector<float> one = {nan, 2.0f, 5.0f, 5.0f};
  EXPECT_EQ(viterbi_path(one.data(), 1, 4, std::vector<float>(16, 0.0f).data()), (Path{2}));
  // A NaN transition into tag 0 leaves tag 1, reached from a worse start.
  const std::vector<float> e = {3.0f, 0.0f, 0.0f, 0.0f};
  const std::vector<float> r = {nan, 0.0f, nan, 0.0f};
  EXPECT_EQ(viterbi_path(e.data(), 2, 2, r.data()), (Path{0, 1}));
  EXPECT_EQ(viterbi_path(e.data(), 0, 2, r.data()), Path{});
}

TEST(ViterbiDecode, TensorsAreConvertedAndTheirShapesChecked) {
  const at::Tensor emissions = at::tensor({0.0, 1.0, 3.0, 0.5}, at::kDouble).view({2, 2});
  const at::Tensor transitions = at::zeros({2, 2}, at::kHalf);
  EXPECT_EQ(viterbi_decode(emissions, transitions), (Path{1, 0}));
  EXPECT_EQ(viterbi_decode(at::zeros({0, 3}), at::zeros({3, 3})), Path{});
  const std::vector<std::pair<at::Tensor, at::Tensor>> invalid = {
      {at::zeros({3}), at::zeros({3, 3})},
      {at::zeros({2, 3}), at::zeros({3})},
      {at::zeros({2, 3}), at::zeros({3, 2})},
      {at::zeros({2, 3}), at::zeros({2, 3, 1})},
      {at::zeros({2, 0}), at::zeros({0, 0})},
      {at::zeros({1, 2, 3}), at::zeros({3, 3})},
  };
  for (const auto& [e, r] : invalid) {
    try {
      viterbi_decode(e, r);
      ADD_FAILURE() << "accepted " << e.sizes() << " and " << r.sizes();
    } catch (const NERModelError& error) {
      EXPECT_STREQ(error.what(), "NER CRF tensors have incompatible dimensions");
    }
  }
}

}  // namespace
}  // namespace corvane
