// The products under the LSTM kernel: every instruction set it is built for, over every
// blocking of rows and panels (one to thirteen rows, partial panels, short depths and depths of
// several tiles, a shared start, an in-place one and one row of a table per row, ranges of
// panels that split a stripe, many rows over large weights), against a plain loop of fused multiply-adds in the same order. Every
// build must match it bit for bit (the baseline computes each fused multiply-add exactly), so
// that a row's values never depend on the machine's vector width.
#include <algorithm>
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
};

const Build kBuilds[] = {{ProductIsa::kBaseline, "baseline"},
                         {ProductIsa::kAvx2, "AVX2"},
                         {ProductIsa::kAvx512, "AVX-512"}};

// Where the sums start: one row shared by every row, the output itself, or each row from a row
// of a table (rows taken out of order, some twice).
enum class Start { kShared, kInPlace, kTableRows };

// One product of `build` against the loop, over panels [first, last) (all of them when last is
// -1): the columns outside keep the value they had.
void expect_matches_loop(const Build& build, std::int64_t rows, std::int64_t depth,
                         std::int64_t width, Start start_kind, std::int64_t first = 0,
                         std::int64_t last = -1) {
  const char* start_names[] = {" shared start", " in place", " table rows"};
  SCOPED_TRACE(std::string(build.name) + " depth " + std::to_string(depth) + " width " +
               std::to_string(width) + " rows " + std::to_string(rows) +
               start_names[static_cast<int>(start_kind)] + " panels " + std::to_string(first) +
               " to " + std::to_string(last));
  const auto weight = random_values(width * depth, 1);  // [width, depth]
  const auto a = random_values(rows * depth, 2);
  const std::int64_t table_rows = start_kind == Start::kShared ? 1 : rows;
  const auto start = random_values(table_rows * width, 3);
  std::vector<const float*> start_rows;
  std::vector<std::int64_t> start_of(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) {
    start_of[r] = start_kind == Start::kShared    ? 0
                  : start_kind == Start::kInPlace ? r
                                                  : (r * 5 + 3) % rows / 2;
    start_rows.push_back(start.data() + start_of[r] * width);
  }
  std::vector<float> out = start_kind == Start::kInPlace ? start : std::vector<float>(rows * width, 9.0f);
  const std::vector<float> before = out;
  const std::vector<float> panels = pack_panels(weight.data(), width, depth);
  const ProductTarget target =
      start_kind == Start::kShared    ? ProductTarget{start.data(), 0, out.data(), width}
      : start_kind == Start::kInPlace ? ProductTarget{out.data(), width, out.data(), width}
                                      : ProductTarget{nullptr, 0, out.data(), width, start_rows.data()};
  if (last < 0)
    multiply_add_with(build.isa, a.data(), depth, rows, depth, panels.data(), width, target);
  else
    multiply_add_panels(build.isa, a.data(), depth, rows, depth, panels.data(), width, first,
                        last, target);
  const std::int64_t first_column = first * kPanel;
  const std::int64_t end_column = last < 0 ? width : std::min(width, last * kPanel);
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t j = 0; j < width; ++j) {
      const float actual = out[r * width + j];
      if (j < first_column || j >= end_column) {
        ASSERT_EQ(actual, before[r * width + j]) << "row " << r << ", column " << j;
        continue;
      }
      float expected = start[start_of[r] * width + j];
      for (std::int64_t k = 0; k < depth; ++k)
        expected = std::fma(a[r * depth + k], weight[j * depth + k], expected);
      ASSERT_EQ(actual, expected) << "row " << r << ", column " << j;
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
          for (const Start start : {Start::kShared, Start::kInPlace, Start::kTableRows}) {
            expect_matches_loop(build, rows, depth, width, start);
            if (HasFatalFailure()) return;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 0);
}

// The LSTM kernel shares a step's panels among threads and takes them a few stripes at a time:
// ranges that start or end inside a stripe, a last stripe of one panel, a partial last panel.
TEST(PanelProduct, RangesOfPanelsMatchFusedMultiplyAddsInOrder) {
  struct Range {
    std::int64_t width, first, last;
  };
  const Range ranges[] = {{320, 1, 2}, {320, 1, 4}, {320, 3, 5}, {320, 4, 5},
                          {200, 2, 4}, {200, 3, 4}, {256, 0, 3}, {136, 1, 3}};
  int compared = 0;
  for (const Build& build : kBuilds) {
    if (!product_isa_supported(build.isa)) continue;
    for (const Range& range : ranges) {
      for (const std::int64_t rows : {1, 2, 7, 13}) {
        expect_matches_loop(build, rows, 70, range.width, Start::kTableRows, range.first,
                            range.last);
        if (HasFatalFailure()) return;
        ++compared;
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
      for (const Start start : {Start::kShared, Start::kInPlace, Start::kTableRows}) {
        expect_matches_loop(build, rows, 300, 1000, start);
        if (HasFatalFailure()) return;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace corvane
