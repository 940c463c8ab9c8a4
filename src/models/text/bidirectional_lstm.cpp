#include "models/text/bidirectional_lstm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvane {
namespace {

// The hot loops are built twice, for AVX2 with FMA and for the baseline, and the loader picks
// the one the processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define CORVANE_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define CORVANE_VECTOR_CLONES
#endif

// The vector helpers below are internal and always inlined, so the argument-passing ABI of
// 32-byte vectors never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

// Eight floats: an AVX register in the AVX2 build, two SSE registers in the baseline one.
using Vec8 = float __attribute__((vector_size(32)));

__attribute__((always_inline)) inline Vec8 load8(const float* p) {
  Vec8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

__attribute__((always_inline)) inline void store8(float* p, Vec8 v) {
  std::memcpy(p, &v, sizeof v);
}

using Vec8i = std::int32_t __attribute__((vector_size(32)));

// e^x on eight lanes: Cody-Waite range reduction and a degree-6 polynomial, accurate to a few
// units in the last place.
__attribute__((always_inline)) inline Vec8 exp8(Vec8 x) {
  const Vec8 low = Vec8{} - 87.3f;
  const Vec8 high = Vec8{} + 88.7f;
  x = x < low ? low : x;
  x = x > high ? high : x;
  const float magic = 12582912.0f;
  const Vec8 n = (x * 1.44269504088896341f + magic) - magic;
  const Vec8 r = (x - n * 0.693359375f) - n * -2.12194440e-4f;
  Vec8 p = Vec8{} + 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const Vec8 y = p * r * r + r + 1.0f;
  const Vec8i exponent = (__builtin_convertvector(n, Vec8i) + 127) << 23;
  return y * (Vec8)exponent;  // a vector cast keeps the bits
}

__attribute__((always_inline)) inline Vec8 sigmoid8(Vec8 x) { return 1.0f / (1.0f + exp8(-x)); }
__attribute__((always_inline)) inline Vec8 tanh8(Vec8 x) {
  return 1.0f - 2.0f / (1.0f + exp8(2.0f * x));
}

// One lane of exp8, for the scalar remainders and the heads.
__attribute__((always_inline)) inline float exp_value(float x) { return exp8(Vec8{} + x)[0]; }

inline float sigmoid_inline(float x) { return 1.0f / (1.0f + exp_value(-x)); }
inline float tanh_inline(float x) { return 1.0f - 2.0f / (1.0f + exp_value(2.0f * x)); }

// out[r][j .. j + 8V) += sum_k a[r][k] * w[k][j .. j + 8V) for R rows at once: the R x V
// vector sums stay in registers while w's rows stream past, so every weight loaded serves R
// rows, and R x V independent chains keep the multiply-add units busy.
template <int R, int V>
__attribute__((always_inline)) inline void accumulate_block(const float* a, std::int64_t a_stride,
                                                            std::int64_t depth, const float* w,
                                                            std::int64_t width, float* out,
                                                            std::int64_t out_stride) {
  Vec8 sums[R][V];
  for (int i = 0; i < R; ++i)
    for (int v = 0; v < V; ++v) sums[i][v] = load8(out + i * out_stride + 8 * v);
  for (std::int64_t k = 0; k < depth; ++k) {
    Vec8 weights[V];
    for (int v = 0; v < V; ++v) weights[v] = load8(w + k * width + 8 * v);
    for (int i = 0; i < R; ++i) {
      const Vec8 value = Vec8{} + a[i * a_stride + k];
      for (int v = 0; v < V; ++v) sums[i][v] += value * weights[v];
    }
  }
  for (int i = 0; i < R; ++i)
    for (int v = 0; v < V; ++v) store8(out + i * out_stride + 8 * v, sums[i][v]);
}

template <int R, int V>
__attribute__((always_inline)) inline void accumulate_rows(const float* a, std::int64_t a_stride,
                                                           std::int64_t depth, const float* w,
                                                           std::int64_t width, float* out,
                                                           std::int64_t out_stride) {
  std::int64_t j = 0;
  for (; j + 8 * V <= width; j += 8 * V)
    accumulate_block<R, V>(a, a_stride, depth, w + j, width, out + j, out_stride);
  for (; j + 8 <= width; j += 8)
    accumulate_block<R, 1>(a, a_stride, depth, w + j, width, out + j, out_stride);
  for (; j < width; ++j) {
    for (int i = 0; i < R; ++i) {
      float sum = out[i * out_stride + j];
      for (std::int64_t k = 0; k < depth; ++k) sum += a[i * a_stride + k] * w[k * width + j];
      out[i * out_stride + j] = sum;
    }
  }
}

// out[r][j] += sum_k a[r][k] * w[k][j] for `rows` rows: a is rows x depth (row stride
// a_stride), w is depth x width, out is rows x width (row stride out_stride).
CORVANE_VECTOR_CLONES
void accumulate_product(const float* a, std::int64_t a_stride, std::int64_t rows,
                        std::int64_t depth, const float* w, std::int64_t width, float* out,
                        std::int64_t out_stride) {
  std::int64_t r = 0;
  for (; r + 4 <= rows; r += 4)
    accumulate_rows<4, 2>(a + r * a_stride, a_stride, depth, w, width, out + r * out_stride,
                       out_stride);
  for (; r < rows; ++r)
    accumulate_rows<1, 8>(a + r * a_stride, a_stride, depth, w, width, out + r * out_stride,
                       out_stride);
}

// The cell update of `active` rows whose gates are complete: eight units at a time, the rest
// one by one.
CORVANE_VECTOR_CLONES
void update_cells(std::int64_t active, std::int64_t hidden, const float* gates, float* h,
                  float* c) {
  const std::int64_t width = 4 * hidden;
  for (std::int64_t b = 0; b < active; ++b) {
    const float* g = gates + b * width;
    float* hb = h + b * hidden;
    float* cb = c + b * hidden;
    std::int64_t j = 0;
    for (; j + 8 <= hidden; j += 8) {
      const Vec8 input_gate = sigmoid8(load8(g + j));
      const Vec8 forget_gate = sigmoid8(load8(g + hidden + j));
      const Vec8 cell = tanh8(load8(g + 2 * hidden + j));
      const Vec8 output_gate = sigmoid8(load8(g + 3 * hidden + j));
      const Vec8 state = forget_gate * load8(cb + j) + input_gate * cell;
      store8(cb + j, state);
      store8(hb + j, output_gate * tanh8(state));
    }
    for (; j < hidden; ++j) {
      const float input_gate = sigmoid_inline(g[j]);
      const float forget_gate = sigmoid_inline(g[hidden + j]);
      const float cell = tanh_inline(g[2 * hidden + j]);
      const float output_gate = sigmoid_inline(g[3 * hidden + j]);
      cb[j] = forget_gate * cb[j] + input_gate * cell;
      hb[j] = output_gate * tanh_inline(cb[j]);
    }
  }
}

}  // namespace

float sigmoid_value(float x) { return sigmoid_inline(x); }

float log_sigmoid_value(float x) {
  // log(sigmoid(x)) = min(x, 0) - log1p(exp(-|x|)), stable at both ends.
  return std::min(x, 0.0f) - std::log1p(std::exp(-std::fabs(x)));
}

BidirectionalLstm::BidirectionalLstm(const LstmDirectionWeights& forward,
                                     const LstmDirectionWeights& backward,
                                     std::int64_t input_size, std::int64_t hidden_size)
    : forward_(prepare(forward, input_size, hidden_size)),
      backward_(prepare(backward, input_size, hidden_size)),
      input_size_(input_size),
      hidden_size_(hidden_size) {}

BidirectionalLstm::Direction BidirectionalLstm::prepare(const LstmDirectionWeights& weights,
                                                        std::int64_t input_size,
                                                        std::int64_t hidden_size) {
  const std::int64_t width = 4 * hidden_size;
  Direction direction;
  direction.weight_ih_t.resize(static_cast<std::size_t>(input_size * width));
  direction.weight_hh_t.resize(static_cast<std::size_t>(hidden_size * width));
  direction.bias.resize(static_cast<std::size_t>(width));
  for (std::int64_t j = 0; j < width; ++j) {
    for (std::int64_t k = 0; k < input_size; ++k)
      direction.weight_ih_t[k * width + j] = weights.weight_ih[j * input_size + k];
    for (std::int64_t k = 0; k < hidden_size; ++k)
      direction.weight_hh_t[k * width + j] = weights.weight_hh[j * hidden_size + k];
    direction.bias[j] = weights.bias_ih[j] + weights.bias_hh[j];
  }
  return direction;
}

void BidirectionalLstm::run(std::span<const float> input, std::span<const std::int64_t> lengths,
                            std::int64_t steps, std::span<float> output) const {
  std::fill(output.begin(), output.end(), 0.0f);
  run_direction(forward_, false, input, lengths, steps, output);
  run_direction(backward_, true, input, lengths, steps, output);
}

void BidirectionalLstm::run_direction(const Direction& direction, bool reverse,
                                      std::span<const float> input,
                                      std::span<const std::int64_t> lengths, std::int64_t steps,
                                      std::span<float> output) const {
  const auto rows = static_cast<std::int64_t>(lengths.size());
  const std::int64_t hidden = hidden_size_;
  const std::int64_t width = 4 * hidden;
  // Input projections of every position of every row, stored step-major ([t][row][4H]) so
  // that each step reads its rows' gates from one contiguous stretch.
  std::vector<float> projected(static_cast<std::size_t>(rows * steps * width));
  for (std::int64_t b = 0; b < rows; ++b) {
    for (std::int64_t t = 0; t < lengths[b]; ++t)
      std::memcpy(projected.data() + (t * rows + b) * width, direction.bias.data(),
                  static_cast<std::size_t>(width) * sizeof(float));
    accumulate_product(input.data() + b * steps * input_size_, input_size_, lengths[b],
                       input_size_, direction.weight_ih_t.data(), width,
                       projected.data() + b * width, rows * width);
  }
  std::vector<float> gates(static_cast<std::size_t>(rows * width));
  std::vector<float> h(static_cast<std::size_t>(rows * hidden), 0.0f);
  std::vector<float> c(static_cast<std::size_t>(rows * hidden), 0.0f);
  const std::int64_t longest = rows == 0 ? 0 : lengths[0];
  std::int64_t active = rows;
  for (std::int64_t s = 0; s < longest; ++s) {
    // Rows are sorted longest first, so the rows still running are a prefix.
    while (active > 0 && lengths[active - 1] <= s) --active;
    for (std::int64_t b = 0; b < active; ++b) {
      const std::int64_t t = reverse ? lengths[b] - 1 - s : s;
      std::memcpy(gates.data() + b * width, projected.data() + (t * rows + b) * width,
                  static_cast<std::size_t>(width) * sizeof(float));
    }
    accumulate_product(h.data(), hidden, active, hidden, direction.weight_hh_t.data(), width,
                       gates.data(), width);
    update_cells(active, hidden, gates.data(), h.data(), c.data());
    for (std::int64_t b = 0; b < active; ++b) {
      const std::int64_t t = reverse ? lengths[b] - 1 - s : s;
      float* out = output.data() + (b * steps + t) * 2 * hidden + (reverse ? hidden : 0);
      std::memcpy(out, h.data() + b * hidden, static_cast<std::size_t>(hidden) * sizeof(float));
    }
  }
}

}  // namespace corvane
