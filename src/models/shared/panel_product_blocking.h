#pragma once

// The blocked product of panel_product.h, written once over a vector instruction set and
// compiled once per set (panel_product_avx512.cpp, panel_product_avx2.cpp and
// panel_product_baseline.cpp, each with its own code-generation flags). Everything here has
// internal linkage and uses no standard-library template, so that no function compiled for one
// instruction set can stand in for another's at link time.
//
// The including file defines `Isa` first:
//   Isa::V, Isa::kLanes            a vector of kLanes floats
//   Isa::load(p), Isa::store(p, v)
//   Isa::broadcast(p)              *p in every lane
//   Isa::multiply_add(x, w, sum)   sum + x * w, fused where the set has the instruction
//   Isa::kRows                     rows per register block
//   Isa::kVectors<R>               vectors of columns per register block of R rows: as many as
//                                  the registers hold, so that the few rows left over at the
//                                  end still have enough independent sums to hide the latency
//                                  of the multiply-adds
//   Isa::kSlice, Isa::kGroup       the depth of a slice and the panels of a group: a group's
//                                  slice of weights stays in the first-level cache while the
//                                  rows pass over it
//   Isa::kRowBlock                 rows per pass over the weights
//
// Each sum starts from its start value and adds its terms k = 0, 1, ... in order, whatever the
// blocking: a slice continues from the value the previous slice stored.

#include <cstdint>

#include "models/shared/panel_product.h"

namespace corvane {
namespace {

constexpr std::int64_t smaller(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

// Weights larger than this are read from the last-level cache or memory: the first rows to
// pass over a slice then also fetch a later one ahead of use. Smaller weights stay in the
// second-level cache between products, and prefetching them only costs instructions.
constexpr std::int64_t kPrefetchBytes = std::int64_t{1} << 20;

// Where the sums of a block start and where they go (rows `stride` apart).
struct Sums {
  const float* start;
  std::int64_t start_stride;
  float* out;
  std::int64_t out_stride;

  Sums offset(std::int64_t row, std::int64_t column) const {
    return {start + row * start_stride + column, start_stride, out + row * out_stride + column,
            out_stride};
  }
};

// out[i][c] = start[i][c] + sum_{k < depth} a[i][k] * w[k][c] for R rows by NV vectors of
// columns: the R x NV sums stay in registers while the depth streams past, each weight vector
// loaded serves R rows and each broadcast value NV vectors. `w` points into a panel (vector v
// lies in panel v * kLanes / kPanel). With kPrefetch, each weight line `ahead` floats further
// on is requested into the second-level cache as the line itself is read.
template <int R, int NV, bool kPrefetch>
__attribute__((always_inline)) inline void register_block(const float* a, std::int64_t a_stride,
                                                          std::int64_t depth, const float* w,
                                                          std::int64_t panel_size,
                                                          std::int64_t ahead, Sums sums_at) {
  using V = typename Isa::V;
  constexpr int L = Isa::kLanes;
  constexpr int kVectorsPerLine = 64 / (L * static_cast<int>(sizeof(float)));
  const auto weight = [&](int v, std::int64_t k) {
    return w + (L * v / kPanel) * panel_size + k * kPanel + L * v % kPanel;
  };
  V sums[R][NV];
  for (int i = 0; i < R; ++i)
    for (int v = 0; v < NV; ++v) sums[i][v] = Isa::load(sums_at.start + i * sums_at.start_stride + L * v);
  for (std::int64_t k = 0; k < depth; ++k) {
    V weights[NV];
    for (int v = 0; v < NV; ++v) weights[v] = Isa::load(weight(v, k));
    if constexpr (kPrefetch)
      for (int v = 0; v < NV; v += kVectorsPerLine) __builtin_prefetch(weight(v, k) + ahead, 0, 2);
    for (int i = 0; i < R; ++i) {
      const V x = Isa::broadcast(a + i * a_stride + k);
      for (int v = 0; v < NV; ++v) sums[i][v] = Isa::multiply_add(x, weights[v], sums[i][v]);
    }
  }
  for (int i = 0; i < R; ++i)
    for (int v = 0; v < NV; ++v) Isa::store(sums_at.out + i * sums_at.out_stride + L * v, sums[i][v]);
}

// Rows [0, rows) (a multiple of R) over a group of `panels` whole panels, depth
// [k0, k0 + depth): R rows at a time, Isa::kVectors<R> vectors of columns at a time (one panel
// at a time where the group is narrower). The first block of rows prefetches the slice after
// the next one when `prefetch` is set (one slice ahead proved too close to hide the latency
// of a busy last-level cache), unless it has only one or two rows: their weights are one
// stream read once, which the processor's own prefetcher follows faster.
template <int R>
__attribute__((always_inline)) inline void row_blocks(const float* a, std::int64_t a_stride,
                                                      std::int64_t rows, std::int64_t k0,
                                                      std::int64_t depth, const float* w,
                                                      std::int64_t panel_size,
                                                      std::int64_t panels, Sums sums,
                                                      bool prefetch) {
  constexpr int NV = Isa::template kVectors<R>;
  constexpr int kPanelVectors = kPanel / Isa::kLanes;
  constexpr std::int64_t chunk = NV * Isa::kLanes;
  const std::int64_t columns = panels * kPanel;
  const std::int64_t ahead = 2 * depth * kPanel;  // the same place two slices on
  for (std::int64_t r = 0; r < rows; r += R) {
    const float* rows_a = a + r * a_stride + k0;
    std::int64_t c = 0;
    for (; c + chunk <= columns; c += chunk) {
      const float* b = w + (c / kPanel) * panel_size + k0 * kPanel + c % kPanel;
      if (R > 2 && r == 0 && prefetch)
        register_block<R, NV, true>(rows_a, a_stride, depth, b, panel_size, ahead,
                                    sums.offset(r, c));
      else
        register_block<R, NV, false>(rows_a, a_stride, depth, b, panel_size, ahead,
                                     sums.offset(r, c));
    }
    if constexpr (NV > kPanelVectors) {
      for (; c < columns; c += kPanel)
        register_block<R, kPanelVectors, false>(rows_a, a_stride, depth,
                                                w + (c / kPanel) * panel_size + k0 * kPanel,
                                                panel_size, ahead, sums.offset(r, c));
    }
  }
}

// The last `rest` rows (fewer than R), in one block of their own size.
template <int R>
__attribute__((always_inline)) inline void remaining_rows(std::int64_t rest, const float* a,
                                                          std::int64_t a_stride, std::int64_t k0,
                                                          std::int64_t depth, const float* w,
                                                          std::int64_t panel_size,
                                                          std::int64_t panels, Sums sums,
                                                          bool prefetch) {
  if constexpr (R > 0) {
    if (rest == R)
      row_blocks<R>(a, a_stride, R, k0, depth, w, panel_size, panels, sums, prefetch);
    else
      remaining_rows<R - 1>(rest, a, a_stride, k0, depth, w, panel_size, panels, sums, prefetch);
  }
}

// Every row over a group of `panels` whole panels, slice by slice.
inline void panel_group(const float* a, std::int64_t a_stride, std::int64_t rows,
                        std::int64_t depth, const float* w, std::int64_t panel_size,
                        std::int64_t panels, Sums sums, bool prefetch) {
  constexpr std::int64_t R = Isa::kRows;
  const std::int64_t full = rows / R * R;
  for (std::int64_t k0 = 0; k0 < depth; k0 += Isa::kSlice) {
    const std::int64_t slice = smaller(Isa::kSlice, depth - k0);
    // The first slice starts from the start values; the others continue from the sums.
    const Sums slice_sums =
        k0 == 0 ? sums : Sums{sums.out, sums.out_stride, sums.out, sums.out_stride};
    row_blocks<R>(a, a_stride, full, k0, slice, w, panel_size, panels, slice_sums, prefetch);
    remaining_rows<R - 1>(rows - full, a + full * a_stride, a_stride, k0, slice, w, panel_size,
                          panels, slice_sums.offset(full, 0), prefetch && full == 0);
  }
}

// R rows (R <= Isa::kRows) by NV vectors over the whole depth, for the last panel.
template <int R, int NV>
__attribute__((always_inline)) inline void partial_block(std::int64_t rows, const float* a,
                                                         std::int64_t a_stride,
                                                         std::int64_t depth, const float* panel,
                                                         std::int64_t panel_size, Sums sums) {
  if constexpr (R > 0) {
    if (rows == R)
      register_block<R, NV, false>(a, a_stride, depth, panel, panel_size, 0, sums);
    else
      partial_block<R - 1, NV>(rows, a, a_stride, depth, panel, panel_size, sums);
  }
}

// The last panel when only its first `columns` columns exist: R rows at a time through a
// block of scratch sums, as many vectors wide as the columns need of a half or a whole panel
// (a last group of 8 units of an LSTM fills half a panel).
template <int NV>
inline void partial_columns(const float* a, std::int64_t a_stride, std::int64_t rows,
                            std::int64_t depth, const float* panel, std::int64_t panel_size,
                            std::int64_t columns, Sums sums) {
  constexpr std::int64_t R = Isa::kRows;
  alignas(64) float scratch[R * kPanel];
  for (std::int64_t r = 0; r < rows; r += R) {
    const std::int64_t block = smaller(R, rows - r);
    for (std::int64_t i = 0; i < block; ++i)
      for (std::int64_t j = 0; j < kPanel; ++j)
        scratch[i * kPanel + j] = j < columns ? sums.start[(r + i) * sums.start_stride + j] : 0.0f;
    partial_block<R, NV>(block, a + r * a_stride, a_stride, depth, panel, panel_size,
                         {scratch, kPanel, scratch, kPanel});
    for (std::int64_t i = 0; i < block; ++i)
      for (std::int64_t j = 0; j < columns; ++j)
        sums.out[(r + i) * sums.out_stride + j] = scratch[i * kPanel + j];
  }
}

inline void partial_panel(const float* a, std::int64_t a_stride, std::int64_t rows,
                          std::int64_t depth, const float* panel, std::int64_t panel_size,
                          std::int64_t columns, Sums sums) {
  constexpr int kPanelVectors = kPanel / Isa::kLanes;
  if (columns <= kPanel / 2)
    partial_columns<kPanelVectors / 2>(a, a_stride, rows, depth, panel, panel_size, columns, sums);
  else
    partial_columns<kPanelVectors>(a, a_stride, rows, depth, panel, panel_size, columns, sums);
}

// Panels [first, last) of the product (see multiply_add in panel_product.h): Isa::kRowBlock
// rows at a time (so that their sums for a group of panels stay in the second-level cache from
// slice to slice, and their inputs from group to group), and group by group within.
inline void blocked_product(const float* a, std::int64_t a_stride, std::int64_t rows,
                            std::int64_t depth, const float* w, std::int64_t width,
                            std::int64_t first, std::int64_t last, ProductTarget target) {
  const std::int64_t panel_size = depth * kPanel;
  const std::int64_t whole = smaller(last, width / kPanel);
  const bool prefetch = depth * width * static_cast<std::int64_t>(sizeof(float)) > kPrefetchBytes;
  for (std::int64_t r = 0; r < rows; r += Isa::kRowBlock) {
    const std::int64_t block = smaller(Isa::kRowBlock, rows - r);
    const float* block_a = a + r * a_stride;
    const Sums sums = Sums{target.start, target.start_stride, target.out, target.out_stride}.offset(r, 0);
    for (std::int64_t p = first; p < whole; p += Isa::kGroup)
      panel_group(block_a, a_stride, block, depth, w + p * panel_size, panel_size,
                  smaller(Isa::kGroup, whole - p), sums.offset(0, p * kPanel), prefetch);
    if (whole < last && width % kPanel != 0)
      partial_panel(block_a, a_stride, block, depth, w + whole * panel_size, panel_size,
                    width % kPanel, sums.offset(0, whole * kPanel));
  }
}

}  // namespace
}  // namespace corvane
