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
//   Isa::multiply_add(x, w, sum)   sum + x * w, rounded once (fused)
//   Isa::kRows                     rows per register block
//   Isa::kVectors<R>               vectors of columns per register block of R rows: as many as
//                                  the registers hold, so that the few rows left over at the
//                                  end still have enough independent sums to hide the latency
//                                  of the multiply-adds
//   Isa::kSlice                    the depth of a tile: a stripe's tile of weights stays in the
//                                  first-level cache while the rows pass over it
//   Isa::kRowBlock                 rows per pass over the weights
//
// The weights are read tile by tile, stripe after stripe, which is their order in memory
// (pack_panels): one stream, front to back. Weights too large for the second-level cache are
// fetched ahead of use, a few lines at each step of depth of every register block, so that the
// stream keeps flowing while the rows pass over a tile that is already in cache (the
// processor's own prefetcher stops when the demand for new lines does).
//
// Each sum starts from its start value and adds its terms k = 0, 1, ... in order, whatever the
// blocking: a tile continues from the value the previous tile stored.

#include <cstdint>

#include "models/shared/panel_product.h"

namespace corvane {
namespace {

constexpr std::int64_t smaller(std::int64_t a, std::int64_t b) { return a < b ? a : b; }
constexpr std::int64_t larger(std::int64_t a, std::int64_t b) { return a > b ? a : b; }

// Weights larger than this are read from the last-level cache or memory, and are fetched
// ahead. Smaller weights stay in the second-level cache between products, and fetching them
// only costs instructions.
constexpr std::int64_t kPrefetchBytes = std::int64_t{1} << 20;

// How far ahead of the tile in use the stream is fetched, in tiles.
constexpr std::int64_t kPrefetchTiles = 2;

constexpr std::int64_t kLineFloats = 64 / sizeof(float);

// Where the sums of a block start (rows `start_stride` apart, or row i at start_rows[i] +
// column) and where they go (rows `out_stride` apart).
struct Sums {
  const float* start;
  std::int64_t start_stride;
  const float* const* start_rows;
  std::int64_t column;
  float* out;
  std::int64_t out_stride;

  static Sums of(const ProductTarget& target) {
    return {target.start, target.start_stride, target.start_rows, 0, target.out,
            target.out_stride};
  }
  // Sums that continue from the values already stored.
  Sums continued() const { return {out, out_stride, nullptr, 0, out, out_stride}; }

  const float* start_row(std::int64_t i) const {
    return start_rows != nullptr ? start_rows[i] + column : start + i * start_stride;
  }
  Sums offset(std::int64_t row, std::int64_t columns) const {
    if (start_rows != nullptr)
      return {nullptr, 0, start_rows + row, column + columns, out + row * out_stride + columns,
              out_stride};
    return {start + row * start_stride + columns, start_stride, nullptr, 0,
            out + row * out_stride + columns, out_stride};
  }
};

// The lines of the weight stream still to fetch for the tile in use, `per_step` of them at each
// step of depth of a register block.
struct Prefetch {
  const float* next = nullptr;
  const float* end = nullptr;
  std::int64_t per_step = 0;
};

// out[i][c] = start[i][c] + sum_{k < depth} a[i][k] * w[k][c] for R rows by NV vectors of
// columns: the R x NV sums stay in registers while the depth streams past, each weight vector
// loaded serves R rows and each broadcast value NV vectors. Row k of the weights starts at
// w + k * w_stride, its NV vectors side by side.
template <int R, int NV, bool kPrefetch>
__attribute__((always_inline)) inline void register_block(const float* a, std::int64_t a_stride,
                                                          std::int64_t depth, const float* w,
                                                          std::int64_t w_stride,
                                                          Prefetch& prefetch, Sums sums_at) {
  using V = typename Isa::V;
  constexpr int L = Isa::kLanes;
  V sums[R][NV];
  for (int i = 0; i < R; ++i)
    for (int v = 0; v < NV; ++v) sums[i][v] = Isa::load(sums_at.start_row(i) + L * v);
  const float* next = prefetch.next;
  for (std::int64_t k = 0; k < depth; ++k) {
    const float* row = w + k * w_stride;
    V weights[NV];
    for (int v = 0; v < NV; ++v) weights[v] = Isa::load(row + L * v);
    if constexpr (kPrefetch) {
      for (std::int64_t j = 0; j < prefetch.per_step; ++j) {
        if (next >= prefetch.end) break;
        __builtin_prefetch(next, 0, 2);
        next += kLineFloats;
      }
    }
    for (int i = 0; i < R; ++i) {
      const V x = Isa::broadcast(a + i * a_stride + k);
      for (int v = 0; v < NV; ++v) sums[i][v] = Isa::multiply_add(x, weights[v], sums[i][v]);
    }
  }
  prefetch.next = next;
  for (int i = 0; i < R; ++i)
    for (int v = 0; v < NV; ++v) Isa::store(sums_at.out + i * sums_at.out_stride + L * v, sums[i][v]);
}

// Rows [0, rows) (a multiple of R) over `columns` columns (whole panels) of one tile:
// R rows at a time, Isa::kVectors<R> vectors of columns at a time (one panel at a time where
// fewer columns remain).
template <int R, bool kPrefetch>
__attribute__((always_inline)) inline void row_blocks(const float* a, std::int64_t a_stride,
                                                      std::int64_t rows, std::int64_t depth,
                                                      const float* w, std::int64_t w_stride,
                                                      std::int64_t columns, Prefetch& prefetch,
                                                      Sums sums) {
  constexpr int NV = Isa::template kVectors<R>;
  constexpr int kPanelVectors = kPanel / Isa::kLanes;
  constexpr std::int64_t chunk = NV * Isa::kLanes;
  for (std::int64_t r = 0; r < rows; r += R) {
    const float* rows_a = a + r * a_stride;
    std::int64_t c = 0;
    for (; c + chunk <= columns; c += chunk)
      register_block<R, NV, kPrefetch>(rows_a, a_stride, depth, w + c, w_stride, prefetch,
                                       sums.offset(r, c));
    if constexpr (NV > kPanelVectors) {
      for (; c < columns; c += kPanel)
        register_block<R, kPanelVectors, kPrefetch>(rows_a, a_stride, depth, w + c, w_stride,
                                                    prefetch, sums.offset(r, c));
    }
  }
}

// The last `rest` rows (fewer than R), in one block of their own size.
template <int R, bool kPrefetch>
__attribute__((always_inline)) inline void remaining_rows(std::int64_t rest, const float* a,
                                                          std::int64_t a_stride,
                                                          std::int64_t depth, const float* w,
                                                          std::int64_t w_stride,
                                                          std::int64_t columns,
                                                          Prefetch& prefetch, Sums sums) {
  if constexpr (R > 0) {
    if (rest == R)
      row_blocks<R, kPrefetch>(a, a_stride, R, depth, w, w_stride, columns, prefetch, sums);
    else
      remaining_rows<R - 1, kPrefetch>(rest, a, a_stride, depth, w, w_stride, columns, prefetch,
                                       sums);
  }
}

// Every row over one tile.
template <bool kPrefetch>
inline void tile_rows(const float* a, std::int64_t a_stride, std::int64_t rows,
                      std::int64_t depth, const float* w, std::int64_t w_stride,
                      std::int64_t columns, Prefetch& prefetch, Sums sums) {
  constexpr std::int64_t R = Isa::kRows;
  const std::int64_t full = rows / R * R;
  row_blocks<R, kPrefetch>(a, a_stride, full, depth, w, w_stride, columns, prefetch, sums);
  remaining_rows<R - 1, kPrefetch>(rows - full, a + full * a_stride, a_stride, depth, w,
                                   w_stride, columns, prefetch, sums.offset(full, 0));
}

// The register blocks that pass over a tile of `columns` columns with `rows` rows.
constexpr std::int64_t tile_passes(std::int64_t rows, std::int64_t columns) {
  constexpr std::int64_t R = Isa::kRows;
  constexpr std::int64_t chunk = Isa::template kVectors<R> * Isa::kLanes;
  return (rows + R - 1) / R * larger(1, columns / chunk);
}

// Every row over `columns` whole columns of a stripe (rows of the weights w_stride apart), tile
// by tile. `stream_end` ends the weights: the stream is fetched ahead up to there.
inline void stripe_product(const float* a, std::int64_t a_stride, std::int64_t rows,
                           std::int64_t depth, const float* w, std::int64_t w_stride,
                           std::int64_t columns, const float* stream_end, bool prefetch,
                           Sums sums) {
  for (std::int64_t k0 = 0; k0 < depth; k0 += Isa::kSlice) {
    const std::int64_t slice = smaller(Isa::kSlice, depth - k0);
    // The first tile starts from the start values; the others continue from the sums.
    const Sums tile_sums = k0 == 0 ? sums : sums.continued();
    const float* tile = w + k0 * w_stride;
    if (prefetch) {
      const std::int64_t tile_floats = slice * w_stride;
      const float* ahead = tile + kPrefetchTiles * tile_floats;
      const std::int64_t steps = tile_passes(rows, columns) * slice;
      Prefetch fetch{ahead, ahead + tile_floats < stream_end ? ahead + tile_floats : stream_end,
                     (tile_floats / kLineFloats + steps - 1) / steps};
      tile_rows<true>(a + k0, a_stride, rows, slice, tile, w_stride, columns, fetch, tile_sums);
    } else {
      Prefetch none;
      tile_rows<false>(a + k0, a_stride, rows, slice, tile, w_stride, columns, none, tile_sums);
    }
  }
}

// R rows (R <= Isa::kRows) by NV vectors over the whole depth, for the last panel.
template <int R, int NV>
__attribute__((always_inline)) inline void partial_block(std::int64_t rows, const float* a,
                                                         std::int64_t a_stride,
                                                         std::int64_t depth, const float* w,
                                                         std::int64_t w_stride, Sums sums) {
  if constexpr (R > 0) {
    if (rows == R) {
      Prefetch none;
      register_block<R, NV, false>(a, a_stride, depth, w, w_stride, none, sums);
    } else {
      partial_block<R - 1, NV>(rows, a, a_stride, depth, w, w_stride, sums);
    }
  }
}

// The last panel when only its first `columns` columns exist: R rows at a time through a
// block of scratch sums, as many vectors wide as the columns need of a half or a whole panel
// (a last group of 8 units of an LSTM fills half a panel).
template <int NV>
inline void partial_columns(const float* a, std::int64_t a_stride, std::int64_t rows,
                            std::int64_t depth, const float* w, std::int64_t w_stride,
                            std::int64_t columns, Sums sums) {
  constexpr std::int64_t R = Isa::kRows;
  alignas(64) float scratch[R * kPanel];
  for (std::int64_t r = 0; r < rows; r += R) {
    const std::int64_t block = smaller(R, rows - r);
    for (std::int64_t i = 0; i < block; ++i)
      for (std::int64_t j = 0; j < kPanel; ++j)
        scratch[i * kPanel + j] = j < columns ? sums.start_row(r + i)[j] : 0.0f;
    partial_block<R, NV>(block, a + r * a_stride, a_stride, depth, w, w_stride,
                         {scratch, kPanel, nullptr, 0, scratch, kPanel});
    for (std::int64_t i = 0; i < block; ++i)
      for (std::int64_t j = 0; j < columns; ++j)
        sums.out[(r + i) * sums.out_stride + j] = scratch[i * kPanel + j];
  }
}

inline void partial_panel(const float* a, std::int64_t a_stride, std::int64_t rows,
                          std::int64_t depth, const float* w, std::int64_t w_stride,
                          std::int64_t columns, Sums sums) {
  constexpr int kPanelVectors = kPanel / Isa::kLanes;
  if (columns <= kPanel / 2)
    partial_columns<kPanelVectors / 2>(a, a_stride, rows, depth, w, w_stride, columns, sums);
  else
    partial_columns<kPanelVectors>(a, a_stride, rows, depth, w, w_stride, columns, sums);
}

// Panels [first, last) of the product (see multiply_add_panels in panel_product.h): Isa::kRowBlock
// rows at a time (so that their sums for a stripe stay in the second-level cache from tile to
// tile, and their inputs from stripe to stripe), and stripe by stripe within.
inline void blocked_product(const float* a, std::int64_t a_stride, std::int64_t rows,
                            std::int64_t depth, const float* w, std::int64_t width,
                            std::int64_t first, std::int64_t last, ProductTarget target) {
  const std::int64_t panels = (width + kPanel - 1) / kPanel;
  const std::int64_t whole = width / kPanel;
  const float* stream_end = w + panels * kPanel * depth;
  const bool large = depth * width * static_cast<std::int64_t>(sizeof(float)) > kPrefetchBytes;
  for (std::int64_t r = 0; r < rows; r += Isa::kRowBlock) {
    const std::int64_t block = smaller(Isa::kRowBlock, rows - r);
    const float* block_a = a + r * a_stride;
    const Sums sums = Sums::of(target).offset(r, 0);
    for (std::int64_t p = first; p < last;) {
      const PanelStripe stripe = panel_stripe(p, panels, depth);
      const std::int64_t end = smaller(last, stripe.first + stripe.panels);
      const float* weights = w + stripe.offset + (p - stripe.first) * kPanel;
      const std::int64_t full = smaller(end, whole) - p;
      if (full > 0)
        stripe_product(block_a, a_stride, block, depth, weights, stripe.row_stride,
                       full * kPanel, stream_end, large, sums.offset(0, p * kPanel));
      if (end > whole)
        partial_panel(block_a, a_stride, block, depth, weights + full * kPanel,
                      stripe.row_stride, width % kPanel, sums.offset(0, whole * kPanel));
      p = end;
    }
  }
}

}  // namespace
}  // namespace corvane
