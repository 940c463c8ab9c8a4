#include "models/text/bidirectional_lstm.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace corvane {
namespace {

// The hot loops are built twice, for AVX2 with FMA and for the baseline, and the loader picks
// the one the processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define CORVANE_VECTOR_CLONES __attribute__((target_clones("avx2,fma", "default")))
#else
#define CORVANE_VECTOR_CLONES
#endif

// e^x in float: Cody-Waite range reduction and a degree-6 polynomial, branch-free so that loops
// over it vectorise.
inline float exp_value(float x) {
  x = std::min(std::max(x, -87.3f), 88.7f);
  const float magic = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  const float n = (x * 1.44269504088896341f + magic) - magic;
  const float r = (x - n * 0.693359375f) - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float y = p * r * r + r + 1.0f;
  const std::int32_t exponent = (static_cast<std::int32_t>(n) + 127) << 23;
  return y * std::bit_cast<float>(exponent);
}

inline float sigmoid_inline(float x) { return 1.0f / (1.0f + exp_value(-x)); }
inline float tanh_inline(float x) { return 1.0f - 2.0f / (1.0f + exp_value(2.0f * x)); }

// gates[j] = bias[j] + sum_k input[k] * weight_t[k][j] for `count` input rows at once: the
// transposed weights make every inner loop a contiguous, vectorisable update.
CORVANE_VECTOR_CLONES
void project(const float* input, std::int64_t count, std::int64_t input_size,
             const float* weight_t, const float* bias, std::int64_t width, float* gates) {
  for (std::int64_t row = 0; row < count; ++row) {
    float* out = gates + row * width;
    std::memcpy(out, bias, static_cast<std::size_t>(width) * sizeof(float));
    const float* in = input + row * input_size;
    for (std::int64_t k = 0; k < input_size; ++k) {
      const float value = in[k];
      const float* w = weight_t + k * width;
      for (std::int64_t j = 0; j < width; ++j) out[j] += value * w[j];
    }
  }
}

// One step for `active` rows: gates += h W_hh^T, then the cell update. `gates` holds the
// precomputed input projections of these rows at this step.
CORVANE_VECTOR_CLONES
void step(std::int64_t active, std::int64_t hidden, const float* weight_hh_t, float* gates,
          float* h, float* c) {
  const std::int64_t width = 4 * hidden;
  for (std::int64_t k = 0; k < hidden; ++k) {
    const float* w = weight_hh_t + k * width;
    for (std::int64_t b = 0; b < active; ++b) {
      const float value = h[b * hidden + k];
      float* g = gates + b * width;
      for (std::int64_t j = 0; j < width; ++j) g[j] += value * w[j];
    }
  }
  for (std::int64_t b = 0; b < active; ++b) {
    float* g = gates + b * width;
    float* hb = h + b * hidden;
    float* cb = c + b * hidden;
    for (std::int64_t j = 0; j < hidden; ++j) {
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
  // Input projections of every position of every row, in one pass.
  std::vector<float> projected(static_cast<std::size_t>(rows * steps * width));
  project(input.data(), rows * steps, input_size_, direction.weight_ih_t.data(),
          direction.bias.data(), width, projected.data());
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
      std::memcpy(gates.data() + b * width, projected.data() + (b * steps + t) * width,
                  static_cast<std::size_t>(width) * sizeof(float));
    }
    step(active, hidden, direction.weight_hh_t.data(), gates.data(), h.data(), c.data());
    for (std::int64_t b = 0; b < active; ++b) {
      const std::int64_t t = reverse ? lengths[b] - 1 - s : s;
      float* out = output.data() + (b * steps + t) * 2 * hidden + (reverse ? hidden : 0);
      std::memcpy(out, h.data() + b * hidden, static_cast<std::size_t>(hidden) * sizeof(float));
    }
  }
}

}  // namespace corvane
