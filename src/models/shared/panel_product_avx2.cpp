// The products for processors with AVX2 and FMA (compiled for x86-64-v3).
#include "models/shared/panel_product_builds.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace corvane {
namespace {

struct Isa {
  using V = __m256;
  static constexpr int kLanes = 8;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  static V multiply_add(V x, V w, V sum) { return _mm256_fmadd_ps(x, w, sum); }
  // Six rows by two vectors: 12 sums, 2 weights and a broadcast in the 16 registers. One row
  // takes a whole panel and two rows half of one, whose weights are read straight from memory.
  static constexpr int kRows = 6;
  template <int R>
  static constexpr int kVectors = R == 1 ? 8 : R == 2 ? 4 : 2;
  // Tiles of a stripe 32 deep: 16 KB of weights, half of a 32 KB first-level cache.
  static constexpr std::int64_t kSlice = 32;
  // 96 rows: their sums for a stripe take 48 KB of a second-level cache of 256 KB or more.
  static constexpr std::int64_t kRowBlock = 96;
};

}  // namespace
}  // namespace corvane

#include "models/shared/panel_product_blocking.h"

namespace corvane {

void product_avx2(const float* a, std::int64_t a_stride, std::int64_t rows, std::int64_t depth,
                  const float* w, std::int64_t width, std::int64_t first, std::int64_t last,
                  ProductTarget target) {
  blocked_product(a, a_stride, rows, depth, w, width, first, last, target);
}

}  // namespace corvane
#endif
