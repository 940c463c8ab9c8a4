#include "models/text/bidirectional_lstm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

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

// One value in all eight lanes. Written as a shuffle, not as `Vec8{} + x`, which the compiler
// keeps as a real addition before the broadcast (adding 0 is not exact for -0).
using Vec4 = float __attribute__((vector_size(16)));
__attribute__((always_inline)) inline Vec8 splat8(float x) {
  const Vec4 low = {x};
  return __builtin_shufflevector(low, low, 0, 0, 0, 0, 0, 0, 0, 0);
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

// Weight matrices are stored in panels of kPanel columns: panel p holds columns
// [kPanel p, kPanel p + kPanel) of every row k as depth x kPanel contiguous floats, zero past
// the last column. A panel is read front to back, and one panel of the largest matrix (128 x 16
// floats) stays in the first-level cache while every block of rows passes over it.
constexpr std::int64_t kPanel = 16;

// Where a product's sums start, and where they go: `start` is either the output (stride
// out_stride) or one row shared by every row (stride 0).
struct ProductTarget {
  const float* start;
  std::int64_t start_stride;
  float* out;
  std::int64_t out_stride;

  ProductTarget rows_from(std::int64_t first) const {
    return {start + first * start_stride, start_stride, out + first * out_stride, out_stride};
  }
  ProductTarget columns_from(std::int64_t first) const {
    return {start + first, start_stride, out + first, out_stride};
  }
};

// out[i][0 .. kPanel P) = start[i][...] + sum_k a[i][k] * w[k][...] for R rows over P
// consecutive panels: the R x 2P vector sums stay in registers while the panels stream past,
// every weight loaded serves R rows, and enough independent chains keep both multiply-add units
// busy. Each sum adds k = 0, 1, ... in order whatever R and P are, so a row's result never
// depends on the rows computed with it.
template <int R, int P>
__attribute__((always_inline)) inline void product_block(const float* a, std::int64_t a_stride,
                                                         std::int64_t depth, const float* panels,
                                                         ProductTarget target) {
  constexpr int V = 2 * P;
  const std::int64_t panel_size = depth * kPanel;
  Vec8 sums[R][V];
  for (int i = 0; i < R; ++i)
    for (int v = 0; v < V; ++v)
      sums[i][v] = load8(target.start + i * target.start_stride + 8 * v);
  for (std::int64_t k = 0; k < depth; ++k) {
    Vec8 weights[V];
    for (int v = 0; v < V; ++v)
      weights[v] = load8(panels + (v / 2) * panel_size + k * kPanel + 8 * (v % 2));
    for (int i = 0; i < R; ++i) {
      const Vec8 value = splat8(a[i * a_stride + k]);
      for (int v = 0; v < V; ++v) sums[i][v] += value * weights[v];
    }
  }
  for (int i = 0; i < R; ++i)
    for (int v = 0; v < V; ++v) store8(target.out + i * target.out_stride + 8 * v, sums[i][v]);
}

// The last, partial panel of R rows (its first `columns` columns), through a full-width
// scratch block.
template <int R>
__attribute__((always_inline)) inline void partial_panel_block(
    const float* a, std::int64_t a_stride, std::int64_t depth, const float* panel,
    std::int64_t columns, ProductTarget target) {
  columns = std::clamp<std::int64_t>(columns, 0, kPanel);
  float scratch[R][kPanel] = {};
  for (int i = 0; i < R; ++i)
    std::copy_n(target.start + i * target.start_stride, columns, scratch[i]);
  product_block<R, 1>(a, a_stride, depth, panel, {&scratch[0][0], kPanel, &scratch[0][0], kPanel});
  for (int i = 0; i < R; ++i) std::copy_n(scratch[i], columns, target.out + i * target.out_stride);
}

// All columns of R rows, a few panels at a time: fewer rows take more panels per pass, so that
// there are always at least eight independent sums.
template <int R>
__attribute__((always_inline)) inline void product_rows(const float* a, std::int64_t a_stride,
                                                        std::int64_t depth, const float* w,
                                                        std::int64_t width, ProductTarget target) {
  constexpr int P = R == 1 ? 4 : R == 2 ? 2 : 1;
  const std::int64_t panel_size = depth * kPanel;
  const std::int64_t full = width / kPanel;
  std::int64_t p = 0;
  for (; p + P <= full; p += P)
    product_block<R, P>(a, a_stride, depth, w + p * panel_size, target.columns_from(p * kPanel));
  for (; p < full; ++p)
    product_block<R, 1>(a, a_stride, depth, w + p * panel_size, target.columns_from(p * kPanel));
  if (width % kPanel != 0)
    partial_panel_block<R>(a, a_stride, depth, w + full * panel_size, width % kPanel,
                           target.columns_from(full * kPanel));
}

// out[r][j] = start[r][j] + sum_k a[r][k] * w[k][j] for `rows` rows: a is rows x depth (row
// stride a_stride), w is depth x width in panels, out and start as in ProductTarget (out's
// stride may be negative, for rows stored back to front).
CORVANE_VECTOR_CLONES
void multiply_add(const float* a, std::int64_t a_stride, std::int64_t rows, std::int64_t depth,
                  const float* w, std::int64_t width, ProductTarget target) {
  constexpr int kBlock = 6;
  const std::int64_t panel_size = depth * kPanel;
  const std::int64_t full = width / kPanel;
  const std::int64_t blocked = rows / kBlock * kBlock;
  // Blocks of six rows, panel by panel, so that each panel is fetched once for all of them.
  for (std::int64_t p = 0; p <= full; ++p) {
    const std::int64_t columns = std::min(kPanel, width - p * kPanel);
    if (columns <= 0) break;
    for (std::int64_t r = 0; r < blocked; r += kBlock) {
      const ProductTarget block = target.rows_from(r).columns_from(p * kPanel);
      if (columns == kPanel)
        product_block<kBlock, 1>(a + r * a_stride, a_stride, depth, w + p * panel_size, block);
      else
        partial_panel_block<kBlock>(a + r * a_stride, a_stride, depth, w + p * panel_size,
                                    columns, block);
    }
  }
  const float* rest = a + blocked * a_stride;
  const ProductTarget t = target.rows_from(blocked);
  switch (rows - blocked) {
    case 5: product_rows<5>(rest, a_stride, depth, w, width, t); break;
    case 4: product_rows<4>(rest, a_stride, depth, w, width, t); break;
    case 3: product_rows<3>(rest, a_stride, depth, w, width, t); break;
    case 2: product_rows<2>(rest, a_stride, depth, w, width, t); break;
    case 1: product_rows<1>(rest, a_stride, depth, w, width, t); break;
    default: break;
  }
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

CORVANE_VECTOR_CLONES
float dot_product(const float* a, const float* b, std::int64_t size) {
  // Eight partial sums, so that the additions do not wait on one another.
  Vec8 sums{};
  std::int64_t k = 0;
  for (; k + 8 <= size; k += 8) sums += load8(a + k) * load8(b + k);
  float sum = ((sums[0] + sums[4]) + (sums[1] + sums[5])) + ((sums[2] + sums[6]) + (sums[3] + sums[7]));
  for (; k < size; ++k) sum += a[k] * b[k];
  return sum;
}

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

namespace {

// A [width, depth] row-major matrix (libtorch's layout) as depth x width in panels.
std::vector<float> pack_panels(const float* weight, std::int64_t width, std::int64_t depth) {
  const std::int64_t panels = (width + kPanel - 1) / kPanel;
  std::vector<float> packed(static_cast<std::size_t>(panels * depth * kPanel), 0.0f);
  for (std::int64_t j = 0; j < width; ++j)
    for (std::int64_t k = 0; k < depth; ++k)
      packed[static_cast<std::size_t>(((j / kPanel) * depth + k) * kPanel + j % kPanel)] =
          weight[j * depth + k];
  return packed;
}

}  // namespace

BidirectionalLstm::Direction BidirectionalLstm::prepare(const LstmDirectionWeights& weights,
                                                        std::int64_t input_size,
                                                        std::int64_t hidden_size) {
  const std::int64_t width = 4 * hidden_size;
  Direction direction;
  direction.weight_ih = pack_panels(weights.weight_ih, width, input_size);
  direction.weight_hh = pack_panels(weights.weight_hh, width, hidden_size);
  direction.bias.resize(static_cast<std::size_t>(width));
  for (std::int64_t j = 0; j < width; ++j)
    direction.bias[j] = weights.bias_ih[j] + weights.bias_hh[j];
  return direction;
}

void BidirectionalLstm::run(std::span<const float> input, std::span<const std::int64_t> lengths,
                            std::int64_t steps, std::span<float> output) const {
  // Only the positions past a row's length are never written by the directions.
  const std::int64_t width = 2 * hidden_size_;
  for (std::size_t b = 0; b < lengths.size(); ++b)
    std::fill(output.begin() + static_cast<std::ptrdiff_t>((b * steps + lengths[b]) * width),
              output.begin() + static_cast<std::ptrdiff_t>((b + 1) * steps * width), 0.0f);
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
  // The gates of every row at every step of the recurrence, step-major ([s][row][4H]): the
  // rows still running at step s are a prefix, so one product adds the recurrent terms of all
  // of them in place, and the cell update reads them there. Step s is position s of a row in
  // the forward direction and position length - 1 - s in the backward one, so the input
  // projection writes a backward row's positions from its last step down. Every slot read is
  // written first.
  const auto gates = std::make_unique_for_overwrite<float[]>(
      static_cast<std::size_t>(rows * steps * width));
  const std::int64_t step_stride = rows * width;
  for (std::int64_t b = 0; b < rows; ++b) {
    if (lengths[b] == 0) continue;
    float* first = gates.get() + (reverse ? (lengths[b] - 1) * step_stride : 0) + b * width;
    multiply_add(input.data() + b * steps * input_size_, input_size_, lengths[b], input_size_,
                 direction.weight_ih.data(), width,
                 {direction.bias.data(), 0, first, reverse ? -step_stride : step_stride});
  }
  std::vector<float> h(static_cast<std::size_t>(rows * hidden), 0.0f);
  std::vector<float> c(static_cast<std::size_t>(rows * hidden), 0.0f);
  const std::int64_t longest = rows == 0 ? 0 : lengths[0];
  std::int64_t active = rows;
  for (std::int64_t s = 0; s < longest; ++s) {
    // Rows are sorted longest first, so the rows still running are a prefix.
    while (active > 0 && lengths[active - 1] <= s) --active;
    float* step_gates = gates.get() + s * step_stride;
    multiply_add(h.data(), hidden, active, hidden, direction.weight_hh.data(), width,
                 {step_gates, width, step_gates, width});
    update_cells(active, hidden, step_gates, h.data(), c.data());
    for (std::int64_t b = 0; b < active; ++b) {
      const std::int64_t t = reverse ? lengths[b] - 1 - s : s;
      float* out = output.data() + (b * steps + t) * 2 * hidden + (reverse ? hidden : 0);
      std::memcpy(out, h.data() + b * hidden, static_cast<std::size_t>(hidden) * sizeof(float));
    }
  }
}

}  // namespace corvane
