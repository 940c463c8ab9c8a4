// The products for processors with AVX-512 (compiled for x86-64-v4).
#include "models/shared/panel_product_builds.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace corvane {
namespace {

struct Isa {
  using V = __m512;
  static constexpr int kLanes = 16;
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static V multiply_add(V x, V w, V sum) { return _mm512_fmadd_ps(x, w, sum); }
  // Six rows by a panel (four vectors): 24 sums and 4 weights in the 32 registers, the
  // broadcasts loaded straight into the remaining ones.
  static constexpr int kRows = 6;
  template <int R>
  static constexpr int kVectors = R <= 2 ? 8 : 4;
  // Tiles of a stripe 64 deep: 32 KB of weights in the 48 KB first-level cache.
  static constexpr std::int64_t kSlice = 64;
  // 192 rows: their sums for a stripe (96 KB) and their inputs stay in a 2 MB second-level
  // cache.
  static constexpr std::int64_t kRowBlock = 192;
};

}  // namespace
}  // namespace corvane

#include "models/shared/panel_product_blocking.h"

namespace corvane {

void product_avx512(const float* a, std::int64_t a_stride, std::int64_t rows, std::int64_t depth,
                    const float* w, std::int64_t width, std::int64_t first, std::int64_t last,
                    ProductTarget target) {
  blocked_product(a, a_stride, rows, depth, w, width, first, last, target);
}

}  // namespace corvane
#endif
