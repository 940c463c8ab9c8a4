#pragma once

// The products of the LSTM kernel: a block of rows times a weight matrix stored in column
// panels, added onto a start (the bias, or the gates already there). Each sum adds k = 0, 1, ...
// in order from its start, whatever the number of rows, the blocking, the instruction set
// (AVX-512 and AVX2 both fuse every multiply-add) or the threads, so a row's result never
// depends on the rows or the machine threads it is computed with.

#include <cstdint>
#include <vector>

namespace corvane {

// The weights are stored in column panels of kPanel columns, zero past the last column, two
// panels side by side to a stripe: stripe s holds, for k = 0 .. depth - 1, the columns of its
// panels [2s, 2s + 2) at row k (128 floats; 64 for a last stripe of one panel). A panel row is
// one AVX-512 register block's columns (four vectors) or four AVX2 blocks', a tile of a stripe
// (a few dozen rows of it) stays in the first-level cache while every row passes over it, and
// the products read the stripes' tiles in their order in memory, front to back.
inline constexpr std::int64_t kPanel = 64;
inline constexpr std::int64_t kStripePanels = 2;

// Where panel p's stripe lies in the weights of `panels` panels of the given depth.
struct PanelStripe {
  std::int64_t first;       // its first panel
  std::int64_t panels;      // 2, or 1 for a last stripe of one panel
  std::int64_t offset;      // in floats, from the start of the weights
  std::int64_t row_stride;  // floats from row k to row k + 1 of the stripe
};

constexpr PanelStripe panel_stripe(std::int64_t panel, std::int64_t panels, std::int64_t depth) {
  const std::int64_t first = panel - panel % kStripePanels;
  const std::int64_t count = panels - first < kStripePanels ? panels - first : kStripePanels;
  return {first, count, first * kPanel * depth, count * kPanel};
}

// A [width, depth] row-major matrix (libtorch's layout of a weight) as depth x width in panels.
std::vector<float> pack_panels(const float* weight, std::int64_t width, std::int64_t depth);

// Where a product's sums start, and where they go: row r starts at start + r * start_stride
// (the output itself, or one row shared by every row with stride 0), or at start_rows[r] when
// that is set. out_stride may be negative, for rows stored back to front.
struct ProductTarget {
  const float* start;
  std::int64_t start_stride;
  float* out;
  std::int64_t out_stride;
  const float* const* start_rows = nullptr;
};

// The instruction sets the products are built for. Every one gives the same sums, bit for bit
// (the baseline computes each fused multiply-add exactly, much more slowly).
enum class ProductIsa { kBaseline, kAvx2, kAvx512 };
bool product_isa_supported(ProductIsa isa);
// The widest set the processor runs.
ProductIsa widest_product_isa();

// out[r][j] = start[r][j] + sum_k a[r][k] * w[k][j] for `rows` rows over panels [first, last)
// only (columns [kPanel first, kPanel last) of the product, `target` still addressing column
// 0), on the calling thread: a is rows x depth (row stride a_stride), w is depth x width in
// panels, `isa` one that the processor runs.
void multiply_add_panels(ProductIsa isa, const float* a, std::int64_t a_stride,
                         std::int64_t rows, std::int64_t depth, const float* w,
                         std::int64_t width, std::int64_t first, std::int64_t last,
                         ProductTarget target);

// Every panel with a chosen instruction set (refused when the processor does not run it), for
// the tests that hold every build to the same results.
void multiply_add_with(ProductIsa isa, const float* a, std::int64_t a_stride, std::int64_t rows,
                       std::int64_t depth, const float* w, std::int64_t width,
                       ProductTarget target);

}  // namespace corvane
