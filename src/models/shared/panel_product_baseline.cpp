// The products for any processor: eight-float vectors of the compiler's own (two SSE registers
// on x86-64), multiplies and adds apart unless the target fuses them.
#include "models/shared/panel_product_builds.h"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvane {
namespace {

struct Isa {
  using V = float __attribute__((vector_size(32)));
  static constexpr int kLanes = 8;
  static V load(const float* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(float* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
  static V broadcast(const float* p) {
    const float x = *p;
    return V{x, x, x, x, x, x, x, x};
  }
  static V multiply_add(V x, V w, V sum) { return sum + x * w; }
  // Four rows by one vector: 8 of the 16 SSE registers hold sums.
  static constexpr int kRows = 4;
  template <int R>
  static constexpr int kVectors = R == 1 ? 4 : R == 2 ? 2 : 1;
  static constexpr std::int64_t kSlice = 32;
  static constexpr std::int64_t kRowBlock = 96;
};

}  // namespace
}  // namespace corvane

#include "models/shared/panel_product_blocking.h"

namespace corvane {

void product_baseline(const float* a, std::int64_t a_stride, std::int64_t rows,
                      std::int64_t depth, const float* w, std::int64_t width, std::int64_t first,
                      std::int64_t last, ProductTarget target) {
  blocked_product(a, a_stride, rows, depth, w, width, first, last, target);
}

}  // namespace corvane
