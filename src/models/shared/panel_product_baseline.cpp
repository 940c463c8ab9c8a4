// The products for any processor: eight-float vectors of the compiler's own (two SSE registers
// on x86-64). Where the target has no fused multiply-add, each one is computed exactly all the
// same, so that these sums equal the AVX2 and AVX-512 ones bit for bit: the product of two
// floats is exact in double precision, the sum with the addend is rounded to odd there (the
// nearest double, moved one step towards the exact sum where it is even and inexact), and
// rounding that to the nearest float rounds the exact sum correctly (double holds more than
// two extra bits of the float's precision).
#include "models/shared/panel_product_builds.h"

#include <cstdint>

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
  static V multiply_add(V x, V w, V sum) {
#if defined(__FP_FAST_FMAF)
    V fused;
    for (int i = 0; i < kLanes; ++i) fused[i] = __builtin_fmaf(x[i], w[i], sum[i]);
    return fused;
#else
    using D = double __attribute__((vector_size(64)));
    using Bits = std::int64_t __attribute__((vector_size(64)));
    const D product = __builtin_convertvector(x, D) * __builtin_convertvector(w, D);
    const D addend = __builtin_convertvector(sum, D);
    const D nearest = product + addend;
    // What rounding lost (an exact sum of two doubles), then the step to an odd last bit:
    // towards larger magnitude where the loss has the sum's sign, towards zero elsewhere. A loss
    // that is not a number (an infinite operand) leaves the sum as it is.
    const D back = nearest - product;
    const D lost = (product - (nearest - back)) + (addend - back);
    Bits bits;
    __builtin_memcpy(&bits, &nearest, sizeof bits);
    const Bits inexact_even = (lost != 0) & (lost == lost) & ((bits & 1) == 0);
    const Bits outward = (lost > 0) == (nearest > 0);
    bits += inexact_even & (~outward | 1);  // +1 outward, -1 (all ones) inwards
    D odd;
    __builtin_memcpy(&odd, &bits, sizeof odd);
    return __builtin_convertvector(odd, V);
#endif
  }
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
