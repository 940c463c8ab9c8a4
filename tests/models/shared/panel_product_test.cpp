// The products under the LSTM kernel: every instruction set it is built for, over every
// blocking of rows and panels (one to thirteen rows, partial panels, short depths and depths of
// several slices, a shared start and an in-place one, many rows over large weights), against a
// plain loop of fused multiply-adds in the same order. The fused builds must match it bit for bit, so that a row's values never depend on
// the machine's vector width; the baseline build, which multiplies and adds separately, to
// float rounding.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/shared/panel_product.h"

namespace corvane {
namespace {

std::vector<float> random_values(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float& value : values) value = uniform(generator);
  return values;
}

struct Build {
  ProductIsa isa;
  const char* name;
  bool fused;
};

const Build kBuilds[] = {{ProductIsa::kBaseline, "baseline", false},
                         {ProductIsa::kAvx2, "AVX2", true},
                         {ProductIsa::kAvx512, "AVX-512", true}};

// One product of `build` against the loop, from a start row shared by every row or in place.
void expect_matches_loop(const Build& build, std::int64_t rows, std::int64_t depth,
                         std::int64_t width, bool shared_start) {
  SCOPED_TRACE(std::string(build.name) + " depth " + std::to_string(depth) + " width " +
               std::to_string(width) + " rows " + std::to_string(rows) +
               (shared_start ? " shared start" : " in place"));
  const auto weight = random_values(width * depth, 1);  // [width, depth]
  const auto a = random_values(rows * depth, 2);
  const auto start = random_values((shared_start ? 1 : rows) * width, 3);
  std::vector<float> out = shared_start ? std::vector<float>(rows * width, 9.0f) : start;
  const std::vector<float> panels = pack_panels(weight.data(), width, depth);
  const ProductTarget target = shared_start ? ProductTarget{start.data(), 0, out.data(), width}
                                            : ProductTarget{out.data(), width, out.data(), width};
  multiply_add_with(build.isa, a.data(), depth, rows, depth, panels.data(), width, target);
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t j = 0; j < width; ++j) {
      float expected = start[(shared_start ? 0 : r) * width + j];
      for (std::int64_t k = 0; k < depth; ++k)
        expected = build.fused ? std::fma(a[r * depth + k], weight[j * depth + k], expected)
                               : expected + a[r * depth + k] * weight[j * depth + k];
      const float actual = out[r * width + j];
      if (build.fused)
        ASSERT_EQ(actual, expected) << "row " << r << ", column " << j;
      else
        ASSERT_NEAR(actual, expected, 1e-4) << "row " << r << ", column " << j;
    }
  }
}

TEST(PanelProduct, EveryBuildMatchesFusedMultiplyAddsInOrder) {
  int compared = 0;
  for (const Build& build : kBuilds) {
    if (!product_isa_supported(build.isa)) continue;
    for (const std::int64_t depth : {1, 7, 130}) {
      for (const std::int64_t width : {4, 16, 40, 200, 272}) {
        for (std::int64_t rows = 1; rows <= 13; ++rows) {
          for (const bool shared_start : {true, false}) {
            expect_matches_loop(build, rows, depth, width, shared_start);
            if (HasFatalFailure()) return;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 0);
}

// Products of many rows over weights too large for the second-level cache take other paths:
// the rows pass over the weights in blocks, and the first rows over each slice fetch the next
// one ahead. The sums must not change.
TEST(PanelProduct, LargeProductsMatchFusedMultiplyAddsInOrder) {
  int compared = 0;
  for (const Build& build : kBuilds) {
    if (!product_isa_supported(build.isa)) continue;
    for (const std::int64_t rows : {2, 197}) {
      for (const bool shared_start : {true, false}) {
        expect_matches_loop(build, rows, 300, 1000, shared_start);
        if (HasFatalFailure()) return;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace corvane
