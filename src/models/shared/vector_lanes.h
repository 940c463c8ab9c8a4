#pragma once

// Eight-float vector helpers for the hand-vectorised kernels (the LSTM recurrence and the small
// dot products of the heads). Everything here is always inlined into functions built with
// CORVANE_VECTOR_CLONES, so each clone gets the instructions of its own target and the
// argument-passing ABI of 32-byte vectors never matters. Include only from .cpp files.

#include <cstdint>
#include <cstring>

// The hot loops are built twice, for AVX2 with FMA and for the baseline, and the loader picks
// the one the processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define CORVANE_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define CORVANE_VECTOR_CLONES
#endif

#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvane::lanes {

// Eight floats: an AVX register in the AVX2 build, two SSE registers in the baseline one.
using Vec8 = float __attribute__((vector_size(32)));
using Vec8i = std::int32_t __attribute__((vector_size(32)));
// Sixteen floats: one AVX-512 register, for the AVX-512 build of the cell updates.
using Vec16 = float __attribute__((vector_size(64)));
using Vec16i = std::int32_t __attribute__((vector_size(64)));

// The integer vector with the lanes of V.
template <class V>
struct IntLanes;
template <>
struct IntLanes<Vec8> {
  using type = Vec8i;
};
template <>
struct IntLanes<Vec16> {
  using type = Vec16i;
};

// Loads and stores for either width, for code written once over the vector type.
template <class V>
__attribute__((always_inline)) inline V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
__attribute__((always_inline)) inline void store(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

template <class V>
inline constexpr int kLanes = sizeof(V) / sizeof(float);

__attribute__((always_inline)) inline Vec8 load8(const float* p) {
  Vec8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// e^x on each lane (eight or sixteen): Cody-Waite range reduction and a degree-6 polynomial,
// accurate to a few units in the last place. Every lane goes through the same operations
// whatever the vector width.
template <class V>
__attribute__((always_inline)) inline V exp_lanes(V x) {
  using Int = typename IntLanes<V>::type;
  const V low = V{} - 87.3f;
  const V high = V{} + 88.7f;
  x = x < low ? low : x;
  x = x > high ? high : x;
  const float magic = 12582912.0f;
  const V n = (x * 1.44269504088896341f + magic) - magic;
  const V r = (x - n * 0.693359375f) - n * -2.12194440e-4f;
  V p = V{} + 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const V y = p * r * r + r + 1.0f;
  const Int exponent = (__builtin_convertvector(n, Int) + 127) << 23;
  return y * (V)exponent;  // a vector cast keeps the bits
}

template <class V>
__attribute__((always_inline)) inline V sigmoid_lanes(V x) {
  return 1.0f / (1.0f + exp_lanes(-x));
}
template <class V>
__attribute__((always_inline)) inline V tanh_lanes(V x) {
  return 1.0f - 2.0f / (1.0f + exp_lanes(2.0f * x));
}

__attribute__((always_inline)) inline Vec8 exp8(Vec8 x) { return exp_lanes(x); }

// One lane of exp8, for the heads.
__attribute__((always_inline)) inline float exp_value(float x) { return exp8(Vec8{} + x)[0]; }

__attribute__((always_inline)) inline float sigmoid_inline(float x) {
  return 1.0f / (1.0f + exp_value(-x));
}

}  // namespace corvane::lanes
