#include "models/shared/lstm_kernel.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>

#include <ATen/Parallel.h>

#include "models/shared/panel_product.h"
#include "models/shared/vector_lanes.h"

namespace corvane {
namespace {

using namespace lanes;

// The cell updates of units [j, hidden) of one row, V's lanes at a time while a whole vector
// fits; returns the first unit left.
template <class V>
__attribute__((always_inline)) inline std::int64_t update_units(std::int64_t j,
                                                                std::int64_t hidden,
                                                                const float* g, float* h,
                                                                float* c) {
  for (; j + kLanes<V> <= hidden; j += kLanes<V>) {
    const V input_gate = sigmoid_lanes(load<V>(g + j));
    const V forget_gate = sigmoid_lanes(load<V>(g + hidden + j));
    const V cell = tanh_lanes(load<V>(g + 2 * hidden + j));
    const V output_gate = sigmoid_lanes(load<V>(g + 3 * hidden + j));
    const V state = forget_gate * load<V>(c + j) + input_gate * cell;
    store<V>(c + j, state);
    store<V>(h + j, output_gate * tanh_lanes(state));
  }
  return j;
}

// The cell update of `active` rows whose gates are complete: V's lanes at a time, then eight,
// then one by one (a unit always takes the same path for a given hidden size).
template <class V>
__attribute__((always_inline)) inline void update_cells_with(std::int64_t active,
                                                             std::int64_t hidden,
                                                             const float* gates, float* h,
                                                             float* c) {
  const std::int64_t width = 4 * hidden;
  for (std::int64_t b = 0; b < active; ++b) {
    const float* g = gates + b * width;
    float* hb = h + b * hidden;
    float* cb = c + b * hidden;
    std::int64_t j = update_units<V>(0, hidden, g, hb, cb);
    if constexpr (kLanes<V> > 8) j = update_units<Vec8>(j, hidden, g, hb, cb);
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

CORVANE_VECTOR_CLONES
void update_cells_narrow(std::int64_t active, std::int64_t hidden, const float* gates, float* h,
                         float* c) {
  update_cells_with<Vec8>(active, hidden, gates, h, c);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v4"))) void update_cells_avx512(
    std::int64_t active, std::int64_t hidden, const float* gates, float* h, float* c) {
  update_cells_with<Vec16>(active, hidden, gates, h, c);
}
#endif

// Sixteen units at a time where the processor runs AVX-512 (the products' choice), else eight.
void update_cells(std::int64_t active, std::int64_t hidden, const float* gates, float* h,
                  float* c) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  static const bool wide = product_isa_supported(ProductIsa::kAvx512);
  if (wide) return update_cells_avx512(active, hidden, gates, h, c);
#endif
  update_cells_narrow(active, hidden, gates, h, c);
}

// The cell updates of rows [0, active), split across libtorch's intra-op threads when there are
// enough of them to pay for the synchronisation (each row's update is the same either way).
void update_all_cells(std::int64_t active, std::int64_t hidden, float* gates, float* h,
                      float* c) {
  constexpr std::int64_t kParallelUnits = 16384;
  if (active * hidden < kParallelUnits || at::get_num_threads() < 2 || at::in_parallel_region()) {
    update_cells(active, hidden, gates, h, c);
    return;
  }
  const std::int64_t grain = std::max<std::int64_t>(1, kParallelUnits / 4 / hidden);
  at::parallel_for(0, active, grain, [&](std::int64_t first, std::int64_t last) {
    update_cells(last - first, hidden, gates + first * 4 * hidden, h + first * hidden,
                 c + first * hidden);
  });
}

// The gates of the input projections computed ahead of the recurrence, at most (unless one step
// of the batch needs more): 16 MB.
constexpr std::int64_t kChunkGates = std::int64_t{1} << 22;

// The product of the factors, or nothing when one is negative or the product overflows.
std::optional<std::int64_t> checked_product(std::initializer_list<std::int64_t> factors) {
  std::int64_t product = 1;
  for (const std::int64_t factor : factors)
    if (factor < 0 || __builtin_mul_overflow(product, factor, &product)) return std::nullopt;
  return product;
}

}  // namespace

// One direction of one layer over the whole batch. Rows are visited in `order` (longest
// first), so the rows still running at any step are a prefix of it.
struct LstmKernel::Pass {
  const float* input;          // rows x steps x input_width
  std::int64_t input_width;
  float* output;               // rows x steps x output_width; this direction at `output_offset`
  std::int64_t output_width;
  std::int64_t output_offset;
  std::span<const std::int64_t> order;    // row of each sorted position
  std::span<const std::int64_t> lengths;  // length of each sorted position
  std::int64_t steps;
  const float* h0;  // initial state of sorted position i at h0 + order[i] * initial_stride
  const float* c0;
  std::int64_t initial_stride;  // H, or 0 for one state shared by every row
  float* h_final;               // final state of row r at h_final + r * H, or null
  float* c_final;
  std::int64_t chunk;  // steps whose input projections are computed together
  float* inputs;       // scratch: chunk x rows x input_width
  float* gates;        // scratch: chunk x rows x 4H
  float* h;            // scratch: rows x H
  float* c;
};

LstmKernel::LstmKernel(std::span<const LstmDirectionWeights> weights, const LstmShape& shape)
    : shape_(shape) {
  if (shape.input_size < 1 || shape.hidden_size < 1 || shape.layers < 1 ||
      (shape.directions != 1 && shape.directions != 2) ||
      !checked_product({4, shape.hidden_size, shape.input_size}) ||
      !checked_product({8, shape.hidden_size, shape.hidden_size}) ||
      !checked_product({shape.layers, shape.directions}) ||
      static_cast<std::int64_t>(weights.size()) != shape.layers * shape.directions)
    throw std::invalid_argument("LSTM kernel: invalid shape or weight count");
  directions_.reserve(weights.size());
  for (std::int64_t layer = 0; layer < shape.layers; ++layer)
    for (std::int64_t d = 0; d < shape.directions; ++d)
      directions_.push_back(prepare(weights[static_cast<std::size_t>(layer * shape.directions + d)],
                                    layer == 0 ? shape.input_size : shape.output_width(),
                                    shape.hidden_size));
}

LstmKernel::Direction LstmKernel::prepare(const LstmDirectionWeights& weights,
                                          std::int64_t input_size, std::int64_t hidden_size) {
  const std::int64_t width = 4 * hidden_size;
  Direction direction;
  direction.weight_ih = pack_panels(weights.weight_ih, width, input_size);
  direction.weight_hh = pack_panels(weights.weight_hh, width, hidden_size);
  direction.bias.resize(static_cast<std::size_t>(width));
  for (std::int64_t j = 0; j < width; ++j)
    direction.bias[j] = weights.bias_ih[j] + weights.bias_hh[j];
  return direction;
}

void LstmKernel::run(std::span<const float> input, std::span<const std::int64_t> lengths,
                     std::int64_t steps, std::span<float> output,
                     const LstmInitialStates* initial,
                     const LstmFinalStates* final_states) const {
  const auto rows = static_cast<std::int64_t>(lengths.size());
  const std::int64_t hidden = shape_.hidden_size;
  const std::int64_t width = shape_.output_width();
  const auto input_values = checked_product({rows, steps, shape_.input_size});
  const auto output_values = checked_product({rows, steps, width});
  const auto step_gates = checked_product({rows, 4, hidden});
  if (!input_values || !output_values || !step_gates ||
      static_cast<std::int64_t>(input.size()) < *input_values ||
      static_cast<std::int64_t>(output.size()) < *output_values)
    throw std::invalid_argument("LSTM kernel: input or output too small for the batch");
  for (const std::int64_t length : lengths)
    if (length < 0 || length > steps)
      throw std::invalid_argument("LSTM kernel: a row length lies outside [0, steps]");
  if (rows == 0) return;

  // Longest first (ties keep their order), so that the rows still running are a prefix.
  std::vector<std::int64_t> order(static_cast<std::size_t>(rows));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return lengths[a] > lengths[b]; });
  std::vector<std::int64_t> sorted_lengths(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) sorted_lengths[i] = lengths[order[i]];

  // Only the positions past a row's length are never written by the last layer.
  for (std::int64_t b = 0; b < rows; ++b)
    std::fill(output.begin() + (b * steps + lengths[b]) * width,
              output.begin() + (b + 1) * steps * width, 0.0f);

  // Layers between the first and the last write to one of two buffers in turn (the next layer
  // reads only the positions within each row's length).
  std::unique_ptr<float[]> between[2];
  for (int i = 0; i < 2 && i < shape_.layers - 1; ++i)
    between[i] = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(*output_values));
  // The input projections of `chunk` steps at a time: enough rows for one efficient product,
  // few enough that the scratch stays a few megabytes (the projections of every step of a long
  // batch would take hundreds, and fresh pages cost the kernel time to clear).
  const std::int64_t chunk =
      std::clamp<std::int64_t>(kChunkGates / *step_gates, 1, std::max<std::int64_t>(steps, 1));
  const std::int64_t widest_input = std::max(shape_.input_size, shape_.layers > 1 ? width : 0);
  const auto inputs = std::make_unique_for_overwrite<float[]>(
      static_cast<std::size_t>(chunk * rows * widest_input));
  const auto gates =
      std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(chunk * *step_gates));
  std::vector<float> h(static_cast<std::size_t>(rows * hidden));
  std::vector<float> c(static_cast<std::size_t>(rows * hidden));

  for (std::int64_t layer = 0; layer < shape_.layers; ++layer) {
    const bool last = layer == shape_.layers - 1;
    const float* layer_input = layer == 0 ? input.data() : between[(layer - 1) % 2].get();
    float* layer_output = last ? output.data() : between[layer % 2].get();
    for (std::int64_t d = 0; d < shape_.directions; ++d) {
      const std::int64_t state = layer * shape_.directions + d;
      Pass pass{};
      pass.input = layer_input;
      pass.input_width = layer == 0 ? shape_.input_size : width;
      pass.output = layer_output;
      pass.output_width = width;
      pass.output_offset = d * hidden;
      pass.order = order;
      pass.lengths = sorted_lengths;
      pass.steps = steps;
      if (initial != nullptr) {
        const std::int64_t block = (initial->per_row ? rows : 1) * hidden;
        pass.h0 = initial->h + state * block;
        pass.c0 = initial->c + state * block;
        pass.initial_stride = initial->per_row ? hidden : 0;
      } else {
        pass.h0 = pass.c0 = nullptr;
      }
      if (final_states != nullptr) {
        pass.h_final = final_states->h + state * rows * hidden;
        pass.c_final = final_states->c + state * rows * hidden;
      }
      pass.chunk = chunk;
      pass.inputs = inputs.get();
      pass.gates = gates.get();
      pass.h = h.data();
      pass.c = c.data();
      run_direction(directions_[static_cast<std::size_t>(state)], d == 1, pass);
    }
  }
}

void LstmKernel::run_direction(const Direction& direction, bool reverse, const Pass& pass) const {
  const auto rows = static_cast<std::int64_t>(pass.order.size());
  const std::int64_t hidden = shape_.hidden_size;
  const std::int64_t width = 4 * hidden;
  const auto state_bytes = static_cast<std::size_t>(hidden) * sizeof(float);
  for (std::int64_t i = 0; i < rows; ++i) {
    float* h = pass.h + i * hidden;
    float* c = pass.c + i * hidden;
    if (pass.h0 == nullptr) {
      std::fill_n(h, hidden, 0.0f);
      std::fill_n(c, hidden, 0.0f);
    } else {
      std::memcpy(h, pass.h0 + pass.order[i] * pass.initial_stride, state_bytes);
      std::memcpy(c, pass.c0 + pass.order[i] * pass.initial_stride, state_bytes);
    }
  }
  // Step s is position s of a row in the forward direction and position length - 1 - s in the
  // reverse one. The rows still running at step s are a prefix of the sorted rows.
  const auto position = [&](std::int64_t i, std::int64_t s) {
    return reverse ? pass.lengths[i] - 1 - s : s;
  };
  const auto running = [&](std::int64_t s) {
    std::int64_t active = rows;
    while (active > 0 && pass.lengths[active - 1] <= s) --active;
    return active;
  };
  const auto input_bytes = static_cast<std::size_t>(pass.input_width) * sizeof(float);
  const std::int64_t longest = pass.lengths[0];
  for (std::int64_t first = 0; first < longest; first += pass.chunk) {
    const std::int64_t end = std::min(longest, first + pass.chunk);
    // The inputs of the rows running at each of the chunk's steps, step after step, so that one
    // product projects them all into the gates that the recurrence then adds to (the gates of
    // step s are a [running rows][4H] block after those of the steps before it).
    std::int64_t staged = 0;
    for (std::int64_t s = first; s < end; ++s) {
      const std::int64_t active = running(s);
      for (std::int64_t i = 0; i < active; ++i)
        std::memcpy(pass.inputs + (staged + i) * pass.input_width,
                    pass.input + (pass.order[i] * pass.steps + position(i, s)) * pass.input_width,
                    input_bytes);
      staged += active;
    }
    multiply_add(pass.inputs, pass.input_width, staged, pass.input_width,
                 direction.weight_ih.data(), width, {direction.bias.data(), 0, pass.gates, width});
    float* step_gates = pass.gates;
    for (std::int64_t s = first; s < end; ++s) {
      const std::int64_t active = running(s);
      multiply_add(pass.h, hidden, active, hidden, direction.weight_hh.data(), width,
                   {step_gates, width, step_gates, width});
      update_all_cells(active, hidden, step_gates, pass.h, pass.c);
      for (std::int64_t i = 0; i < active; ++i) {
        float* out = pass.output + (pass.order[i] * pass.steps + position(i, s)) * pass.output_width +
                     pass.output_offset;
        std::memcpy(out, pass.h + i * hidden, state_bytes);
      }
      step_gates += active * width;
    }
  }
  if (pass.h_final != nullptr) {
    for (std::int64_t i = 0; i < rows; ++i) {
      std::memcpy(pass.h_final + pass.order[i] * hidden, pass.h + i * hidden, state_bytes);
      std::memcpy(pass.c_final + pass.order[i] * hidden, pass.c + i * hidden, state_bytes);
    }
  }
}

}  // namespace corvane
