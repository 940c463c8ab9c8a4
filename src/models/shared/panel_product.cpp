/*
 * Chooses and runs the panel product kernel for an instruction set, and packs weights into the
 * panel layout those kernels read. pack_panels runs once per weight matrix. multiply_add_with and
 * multiply_add_panels then route each call through product_function to the AVX-512, AVX2 or
 * baseline build. Only multiply_add_with checks that the processor runs the chosen set.
 */
#include "models/shared/panel_product.h"

#include <algorithm>
#include <stdexcept>

#include "models/shared/panel_product_builds.h"

namespace corvane {
namespace {

using ProductFunction = void (*)(const float*, std::int64_t, std::int64_t, std::int64_t,
                                 const float*, std::int64_t, std::int64_t, std::int64_t,
                                 ProductTarget);

// Builds that are not x86-64 GNU map every set to the baseline kernel.
ProductFunction product_function(ProductIsa isa) {
  switch (isa) {
#if defined(__x86_64__) && defined(__GNUC__)
    case ProductIsa::kAvx512: return product_avx512;
    case ProductIsa::kAvx2: return product_avx2;
#endif
    default: return product_baseline;
  }
}

// Rounds up to whole panels, for example width 200 gives (200 + 63) / 64 = 4.
std::int64_t panel_count(std::int64_t width) { return (width + kPanel - 1) / kPanel; }

}  // namespace

std::vector<float> pack_panels(const float* weight, std::int64_t width, std::int64_t depth) {
  const std::int64_t panels = panel_count(width);
  // The buffer starts zeroed, so columns past `width` in the last panel stay zero.
  std::vector<float> packed(static_cast<std::size_t>(panels * depth * kPanel), 0.0f);
  for (std::int64_t j = 0; j < width; ++j) {
    // For example, width 200 and depth 3 put column 130 in panel 2, stripe offset 384, row stride
    // 128 and column 2, so its row k goes to 384 + 128k + 2.
    const PanelStripe stripe = panel_stripe(j / kPanel, panels, depth);
    const std::int64_t column = j - stripe.first * kPanel;
    for (std::int64_t k = 0; k < depth; ++k)
      packed[static_cast<std::size_t>(stripe.offset + k * stripe.row_stride + column)] =
          weight[j * depth + k];
  }
  return packed;
}

bool product_isa_supported(ProductIsa isa) {
#if defined(__x86_64__) && defined(__GNUC__)
  // Fills the CPU feature data that __builtin_cpu_supports reads.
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

ProductIsa widest_product_isa() {
  // Computed once, on the first call, by a thread-safe static initialisation.
  static const ProductIsa widest = product_isa_supported(ProductIsa::kAvx512) ? ProductIsa::kAvx512
                                   : product_isa_supported(ProductIsa::kAvx2)
                                       ? ProductIsa::kAvx2
                                       : ProductIsa::kBaseline;
  return widest;
}

void multiply_add_panels(ProductIsa isa, const float* a, std::int64_t a_stride,
                         std::int64_t rows, std::int64_t depth, const float* w,
                         std::int64_t width, std::int64_t first, std::int64_t last,
                         ProductTarget target) {
  // Clamps `last` to the panel count but not `first`, and does not check `isa`.
  product_function(isa)(a, a_stride, rows, depth, w, width, first,
                        std::min(last, panel_count(width)), target);
}

}  // namespace corvane
