#include "models/shared/lstm_kernel.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>

#include <ATen/Parallel.h>

#include "models/shared/panel_product.h"
#include "models/shared/vector_lanes.h"

namespace corvane {
namespace {

using namespace lanes;

// The gates are stored in groups of kGroupUnits units: a group's input, forget, cell and output
// gates side by side, so that a product panel (kPanel columns) holds exactly the gates of one
// group and the cells of a group can be updated as soon as its panel is done. The last group
// may have fewer units (hidden % kGroupUnits), its four gates as tightly side by side: 4H
// columns in all.
constexpr std::int64_t kGroupUnits = 16;
static_assert(kPanel == 4 * kGroupUnits);

std::int64_t unit_groups(std::int64_t hidden) { return (hidden + kGroupUnits - 1) / kGroupUnits; }

// The column of a gate (0 input, 1 forget, 2 cell, 3 output) of a unit.
std::int64_t gate_column(std::int64_t gate, std::int64_t unit, std::int64_t hidden) {
  const std::int64_t group = unit / kGroupUnits;
  const std::int64_t units = std::min(kGroupUnits, hidden - group * kGroupUnits);
  return group * kPanel + gate * units + unit % kGroupUnits;
}

// The cell update of one whole group: `g` holds its 4 x 16 gates, `c` and `h` its 16 units.
template <class V>
__attribute__((always_inline)) inline void update_group(const float* g, float* c, float* h) {
  for (int u = 0; u < kGroupUnits; u += kLanes<V>) {
    const V input_gate = sigmoid_lanes(load<V>(g + u));
    const V forget_gate = sigmoid_lanes(load<V>(g + kGroupUnits + u));
    const V cell = tanh_lanes(load<V>(g + 2 * kGroupUnits + u));
    const V output_gate = sigmoid_lanes(load<V>(g + 3 * kGroupUnits + u));
    const V state = forget_gate * load<V>(c + u) + input_gate * cell;
    store<V>(c + u, state);
    store<V>(h + u, output_gate * tanh_lanes(state));
  }
}

// The cell updates of groups [first, last) of `active` rows whose gates are complete (rows 4H
// floats apart): whole groups a vector at a time, the units of a last, partial group one by
// one. A unit takes the same path whatever the rows or the groups of a call.
template <class V>
__attribute__((always_inline)) inline void update_cells_with(std::int64_t active,
                                                             std::int64_t hidden,
                                                             std::int64_t first,
                                                             std::int64_t last,
                                                             const float* gates, float* c,
                                                             float* h) {
  for (std::int64_t b = 0; b < active; ++b) {
    for (std::int64_t q = first; q < last; ++q) {
      const float* g = gates + b * 4 * hidden + q * kPanel;
      float* cb = c + b * hidden + q * kGroupUnits;
      float* hb = h + b * hidden + q * kGroupUnits;
      const std::int64_t units = std::min(kGroupUnits, hidden - q * kGroupUnits);
      if (units == kGroupUnits) {
        update_group<V>(g, cb, hb);
        continue;
      }
      for (std::int64_t u = 0; u < units; ++u) {
        const float input_gate = sigmoid_inline(g[u]);
        const float forget_gate = sigmoid_inline(g[units + u]);
        const float cell = tanh_inline(g[2 * units + u]);
        const float output_gate = sigmoid_inline(g[3 * units + u]);
        cb[u] = forget_gate * cb[u] + input_gate * cell;
        hb[u] = output_gate * tanh_inline(cb[u]);
      }
    }
  }
}

CORVANE_VECTOR_CLONES
void update_cells_narrow(std::int64_t active, std::int64_t hidden, std::int64_t first,
                         std::int64_t last, const float* gates, float* c, float* h) {
  update_cells_with<Vec8>(active, hidden, first, last, gates, c, h);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v4"))) void update_cells_avx512(
    std::int64_t active, std::int64_t hidden, std::int64_t first, std::int64_t last,
    const float* gates, float* c, float* h) {
  update_cells_with<Vec16>(active, hidden, first, last, gates, c, h);
}
#endif

// A group's sixteen units in one vector where the processor runs AVX-512 (the products'
// choice), else in two of eight.
void update_cells(std::int64_t active, std::int64_t hidden, std::int64_t first,
                  std::int64_t last, const float* gates, float* c, float* h) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  static const bool wide = product_isa_supported(ProductIsa::kAvx512);
  if (wide) return update_cells_avx512(active, hidden, first, last, gates, c, h);
#endif
  update_cells_narrow(active, hidden, first, last, gates, c, h);
}

// A weight [4H, depth] (or a bias, depth 1) with its rows in the grouped order of the gates.
std::vector<float> grouped_rows(const float* weight, std::int64_t hidden, std::int64_t depth) {
  std::vector<float> grouped(static_cast<std::size_t>(4 * hidden * depth));
  for (std::int64_t gate = 0; gate < 4; ++gate)
    for (std::int64_t unit = 0; unit < hidden; ++unit)
      std::copy_n(weight + (gate * hidden + unit) * depth, depth,
                  grouped.begin() + gate_column(gate, unit, hidden) * depth);
  return grouped;
}

// A step of one direction needs at least this many multiply-adds before its products and cell
// updates are split across the intra-op threads (about 50 to 100 microseconds of one core): below
// that, waking the pool costs more than it saves. The tokenizer's steps stay on the calling
// thread.
constexpr std::int64_t kParallelStep = std::int64_t{1} << 21;

// On the calling thread a step takes the panels whose gates fill about this many bytes at a
// time (two at least, the products' blocks), so that the cell updates find them in the
// first-level cache; the narrow steps of small batches take all their panels at once.
constexpr std::int64_t kStepShareBytes = 32 * 1024;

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
  float* gates;        // scratch: chunk x rows x 4H (in the order of kGroupUnits)
  float* h;            // scratch: rows x H, twice (the states before and after a step)
  float* c;            // scratch: rows x H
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
  direction.weight_ih = pack_panels(grouped_rows(weights.weight_ih, hidden_size, input_size).data(),
                                    width, input_size);
  direction.weight_hh = pack_panels(
      grouped_rows(weights.weight_hh, hidden_size, hidden_size).data(), width, hidden_size);
  std::vector<float> bias(static_cast<std::size_t>(width));
  for (std::int64_t j = 0; j < width; ++j) bias[j] = weights.bias_ih[j] + weights.bias_hh[j];
  direction.bias = grouped_rows(bias.data(), hidden_size, 1);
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
  std::vector<float> h(static_cast<std::size_t>(2 * rows * hidden));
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
  const std::int64_t groups = unit_groups(hidden);  // one panel each
  const std::int64_t width = 4 * hidden;
  const auto state_bytes = static_cast<std::size_t>(hidden) * sizeof(float);
  // The states before a step (read by its product) and after it (written by its cell updates)
  // take turns in two buffers; c is updated in place.
  float* h_before = pass.h;
  float* h_after = pass.h + rows * hidden;
  for (std::int64_t i = 0; i < rows; ++i) {
    float* h = h_before + i * hidden;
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
  std::int64_t was_running = rows;
  // The intra-op threads share the work only where the steps themselves are big enough to be
  // split (their first steps, with every row running): otherwise a projection split across the
  // threads would leave them waiting, awake, through a long row of steps on the calling thread.
  const int threads = at::get_num_threads();
  const bool shared = threads >= 2 && !at::in_parallel_region() &&
                      running(0) * hidden * width >= kParallelStep;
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
    const ProductTarget projections{direction.bias.data(), 0, pass.gates, width};
    if (shared)
      multiply_add(pass.inputs, pass.input_width, staged, pass.input_width,
                   direction.weight_ih.data(), width, projections);
    else
      multiply_add_panels(pass.inputs, pass.input_width, staged, pass.input_width,
                          direction.weight_ih.data(), width, 0, groups, projections);
    float* step_gates = pass.gates;
    for (std::int64_t s = first; s < end; ++s) {
      const std::int64_t active = running(s);
      // Rows that ended at the previous step keep their last state in both buffers.
      if (active < was_running)
        std::memcpy(h_after + active * hidden, h_before + active * hidden,
                    static_cast<std::size_t>(was_running - active) * state_bytes);
      was_running = active;
      // Each share of the panels: its part of the product, then the cell updates of its groups
      // while their gates are still in cache.
      const auto step_panels = [&](std::int64_t first_panel, std::int64_t last_panel) {
        multiply_add_panels(h_before, hidden, active, hidden, direction.weight_hh.data(), width,
                            first_panel, last_panel, {step_gates, width, step_gates, width});
        update_cells(active, hidden, first_panel, last_panel, step_gates, pass.c, h_after);
      };
      if (!shared || active * hidden * width < kParallelStep) {
        const std::int64_t share = std::max<std::int64_t>(
            2, kStepShareBytes / (active * kPanel * static_cast<std::int64_t>(sizeof(float))));
        for (std::int64_t p = 0; p < groups; p += share) step_panels(p, std::min(groups, p + share));
      } else {
        at::parallel_for(0, groups, (groups + threads - 1) / threads, step_panels);
      }
      for (std::int64_t i = 0; i < active; ++i) {
        float* out = pass.output + (pass.order[i] * pass.steps + position(i, s)) * pass.output_width +
                     pass.output_offset;
        std::memcpy(out, h_after + i * hidden, state_bytes);
      }
      std::swap(h_before, h_after);
      step_gates += active * width;
    }
  }
  if (pass.h_final != nullptr) {
    for (std::int64_t i = 0; i < rows; ++i) {
      std::memcpy(pass.h_final + pass.order[i] * hidden, h_before + i * hidden, state_bytes);
      std::memcpy(pass.c_final + pass.order[i] * hidden, pass.c + i * hidden, state_bytes);
    }
  }
}

}  // namespace corvane
