#include "models/shared/panel_product.h"

#include <algorithm>
#include <stdexcept>

#include <ATen/Parallel.h>

#include "models/shared/vector_lanes.h"

namespace corvane {
namespace {

using namespace lanes;

// out[i][panels P) = start[i][...] + sum_k a[i][k] * w[k][...] for R rows over P consecutive
// panels: the R x P x kPanel sums stay in registers while the panels stream past, every weight
// loaded serves R rows, and enough independent chains keep both multiply-add units busy.
template <class V, int R, int P>
__attribute__((always_inline)) inline void product_block(const float* a, std::int64_t a_stride,
                                                         std::int64_t depth, const float* panels,
                                                         std::int64_t panel_size,
                                                         ProductTarget target) {
  constexpr int N = kPanel / kLanes<V>;  // vectors per panel row
  constexpr int C = P * N;
  V sums[R][C];
  for (int i = 0; i < R; ++i)
    for (int c = 0; c < C; ++c)
      sums[i][c] = load<V>(target.start + i * target.start_stride + kLanes<V> * c);
  for (std::int64_t k = 0; k < depth; ++k) {
    V weights[C];
    for (int c = 0; c < C; ++c)
      weights[c] = load<V>(panels + (c / N) * panel_size + k * kPanel + kLanes<V> * (c % N));
    for (int i = 0; i < R; ++i) {
      const V value = splat<V>(a[i * a_stride + k]);
      for (int c = 0; c < C; ++c) sums[i][c] += value * weights[c];
    }
  }
  for (int i = 0; i < R; ++i)
    for (int c = 0; c < C; ++c)
      store<V>(target.out + i * target.out_stride + kLanes<V> * c, sums[i][c]);
}

// The last, partial panel of R rows (its first `columns` columns), through a full-width
// scratch block.
template <class V, int R>
__attribute__((always_inline)) inline void partial_panel_block(
    const float* a, std::int64_t a_stride, std::int64_t depth, const float* panel,
    std::int64_t panel_size, std::int64_t columns, ProductTarget target) {
  columns = std::clamp<std::int64_t>(columns, 0, kPanel);
  float scratch[R][kPanel] = {};
  for (int i = 0; i < R; ++i)
    std::copy_n(target.start + i * target.start_stride, columns, scratch[i]);
  product_block<V, R, 1>(a, a_stride, depth, panel, panel_size,
                         {&scratch[0][0], kPanel, &scratch[0][0], kPanel});
  for (int i = 0; i < R; ++i) std::copy_n(scratch[i], columns, target.out + i * target.out_stride);
}

// R rows over panels [first, last) of a product `width` columns wide, P panels at a time;
// a panel is `panel_size` floats long.
template <class V, int R, int P>
__attribute__((always_inline)) inline void row_block(const float* a, std::int64_t a_stride,
                                                     std::int64_t depth, const float* w,
                                                     std::int64_t panel_size, std::int64_t width,
                                                     std::int64_t first, std::int64_t last,
                                                     ProductTarget target) {
  const std::int64_t full = std::min(last, width / kPanel);
  std::int64_t p = first;
  for (; p + P <= full; p += P)
    product_block<V, R, P>(a, a_stride, depth, w + p * panel_size, panel_size,
                           target.columns_from(p * kPanel));
  for (; p < full; ++p)
    product_block<V, R, 1>(a, a_stride, depth, w + p * panel_size, panel_size,
                           target.columns_from(p * kPanel));
  if (p < last && width % kPanel != 0)
    partial_panel_block<V, R>(a, a_stride, depth, w + p * panel_size, panel_size,
                              width % kPanel, target.columns_from(p * kPanel));
}

// Panels [first, last) for every row: groups of panels small enough to stay in the
// second-level cache while all the rows pass over them, blocks of kRows rows kPanels panels
// at a time, and the remaining rows with more panels per pass, so that there are always
// enough independent sums. (Slicing the depth as well, to keep a block's panels in the
// first-level cache, measured no faster.)
template <class V, int kRows, int kPanels>
__attribute__((always_inline)) inline void product_panels(
    const float* a, std::int64_t a_stride, std::int64_t rows, std::int64_t depth, const float* w,
    std::int64_t width, std::int64_t first, std::int64_t last, ProductTarget target) {
  constexpr std::int64_t kGroupBytes = 512 * 1024;
  constexpr bool wide = kLanes<V> == 16;
  const std::int64_t panel_size = depth * kPanel;
  const std::int64_t group = std::max<std::int64_t>(
      kPanels, kGroupBytes / (panel_size * static_cast<std::int64_t>(sizeof(float))) / kPanels *
                   kPanels);
  for (std::int64_t g = first; g < last; g += group) {
    const std::int64_t end = std::min(last, g + group);
    std::int64_t r = 0;
    for (; r + kRows <= rows; r += kRows)
      row_block<V, kRows, kPanels>(a + r * a_stride, a_stride, depth, w, panel_size, width, g,
                                   end, target.rows_from(r));
    const float* rest = a + r * a_stride;
    const ProductTarget t = target.rows_from(r);
    switch (rows - r) {
      case 5: row_block<V, 5, wide ? 4 : 1>(rest, a_stride, depth, w, panel_size, width, g, end, t); break;
      case 4: row_block<V, 4, wide ? 4 : 1>(rest, a_stride, depth, w, panel_size, width, g, end, t); break;
      case 3: row_block<V, 3, wide ? 4 : 1>(rest, a_stride, depth, w, panel_size, width, g, end, t); break;
      case 2: row_block<V, 2, wide ? 8 : 2>(rest, a_stride, depth, w, panel_size, width, g, end, t); break;
      case 1: row_block<V, 1, wide ? 8 : 4>(rest, a_stride, depth, w, panel_size, width, g, end, t); break;
      default: break;
    }
  }
}

using ProductFunction = void (*)(const float*, std::int64_t, std::int64_t, std::int64_t,
                                 const float*, std::int64_t, std::int64_t, std::int64_t,
                                 ProductTarget);

#if defined(__x86_64__) && defined(__GNUC__)
// Six rows by four panels: 24 of the 32 AVX-512 registers hold sums.
__attribute__((target("arch=x86-64-v4"))) void product_avx512(
    const float* a, std::int64_t a_stride, std::int64_t rows, std::int64_t depth, const float* w,
    std::int64_t width, std::int64_t first, std::int64_t last, ProductTarget target) {
  product_panels<Vec16, 6, 4>(a, a_stride, rows, depth, w, width, first, last, target);
}

// Six rows by one panel: 12 of the 16 AVX2 registers hold sums.
__attribute__((target("arch=x86-64-v3"))) void product_avx2(
    const float* a, std::int64_t a_stride, std::int64_t rows, std::int64_t depth, const float* w,
    std::int64_t width, std::int64_t first, std::int64_t last, ProductTarget target) {
  product_panels<Vec8, 6, 1>(a, a_stride, rows, depth, w, width, first, last, target);
}
#endif

void product_baseline(const float* a, std::int64_t a_stride, std::int64_t rows,
                      std::int64_t depth, const float* w, std::int64_t width, std::int64_t first,
                      std::int64_t last, ProductTarget target) {
  product_panels<Vec8, 6, 1>(a, a_stride, rows, depth, w, width, first, last, target);
}

ProductFunction product_function(ProductIsa isa) {
  switch (isa) {
#if defined(__x86_64__) && defined(__GNUC__)
    case ProductIsa::kAvx512: return product_avx512;
    case ProductIsa::kAvx2: return product_avx2;
#endif
    default: return product_baseline;
  }
}

// Chosen once, on first use.
void product(const float* a, std::int64_t a_stride, std::int64_t rows, std::int64_t depth,
             const float* w, std::int64_t width, std::int64_t first, std::int64_t last,
             ProductTarget target) {
  static const ProductFunction chosen = product_function(
      product_isa_supported(ProductIsa::kAvx512) ? ProductIsa::kAvx512
      : product_isa_supported(ProductIsa::kAvx2) ? ProductIsa::kAvx2
                                                 : ProductIsa::kBaseline);
  chosen(a, a_stride, rows, depth, w, width, first, last, target);
}

std::int64_t panel_count(std::int64_t width) { return (width + kPanel - 1) / kPanel; }

}  // namespace

std::vector<float> pack_panels(const float* weight, std::int64_t width, std::int64_t depth) {
  std::vector<float> packed(static_cast<std::size_t>(panel_count(width) * depth * kPanel), 0.0f);
  for (std::int64_t j = 0; j < width; ++j)
    for (std::int64_t k = 0; k < depth; ++k)
      packed[static_cast<std::size_t>(((j / kPanel) * depth + k) * kPanel + j % kPanel)] =
          weight[j * depth + k];
  return packed;
}

bool product_isa_supported(ProductIsa isa) {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  switch (isa) {
    case ProductIsa::kAvx512: return __builtin_cpu_supports("x86-64-v4");
    case ProductIsa::kAvx2: return __builtin_cpu_supports("x86-64-v3");
    default: return true;
  }
#else
  return isa == ProductIsa::kBaseline;
#endif
}

void multiply_add_with(ProductIsa isa, const float* a, std::int64_t a_stride, std::int64_t rows,
                       std::int64_t depth, const float* w, std::int64_t width,
                       ProductTarget target) {
  if (!product_isa_supported(isa))
    throw std::invalid_argument("this processor does not run the requested products");
  product_function(isa)(a, a_stride, rows, depth, w, width, 0, panel_count(width), target);
}

void multiply_add(const float* a, std::int64_t a_stride, std::int64_t rows, std::int64_t depth,
                  const float* w, std::int64_t width, ProductTarget target) {
  // About 2M multiply-adds take a core 50 to 100 microseconds: below that, waking the pool
  // costs more than it saves.
  constexpr std::int64_t kParallelWork = std::int64_t{1} << 21;
  const std::int64_t panels = panel_count(width);
  const int threads = at::get_num_threads();
  if (threads < 2 || rows * depth * width < kParallelWork || at::in_parallel_region()) {
    product(a, a_stride, rows, depth, w, width, 0, panels, target);
    return;
  }
  // Whole multiples of four panels per thread, so that the blocks of four stay whole.
  const std::int64_t share = (panels + threads - 1) / threads;
  const std::int64_t grain = std::max<std::int64_t>(4, (share + 3) / 4 * 4);
  at::parallel_for(0, panels, grain, [&](std::int64_t first, std::int64_t last) {
    product(a, a_stride, rows, depth, w, width, first, last, target);
  });
}

}  // namespace corvane
