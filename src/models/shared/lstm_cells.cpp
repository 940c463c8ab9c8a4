#include "models/shared/lstm_cells.h"

#include "models/shared/vector_lanes.h"

namespace corvane {
namespace {

using namespace lanes;

// The cell update of one whole group: `g` holds its 4 x 16 gates, `c_in`, `c_out` and `h` its
// 16 units.
template <class V>
__attribute__((always_inline)) inline void update_group(const float* g, const float* c_in,
                                                        float* c_out, float* h) {
  for (int u = 0; u < kGroupUnits; u += kLanes<V>) {
    const V input_gate = sigmoid_lanes(load<V>(g + u));
    const V forget_gate = sigmoid_lanes(load<V>(g + kGroupUnits + u));
    const V cell = tanh_lanes(load<V>(g + 2 * kGroupUnits + u));
    const V output_gate = sigmoid_lanes(load<V>(g + 3 * kGroupUnits + u));
    const V state = forget_gate * load<V>(c_in + u) + input_gate * cell;
    store<V>(c_out + u, state);
    store<V>(h + u, output_gate * tanh_lanes(state));
  }
}

// Whole groups a vector at a time; a last, partial group through a whole group's scratch
// (padded with zeros), so that its units take the operations of every other unit. A unit takes
// the same path whatever the rows or the groups of a call.
template <class V>
__attribute__((always_inline)) inline void update_cells_with(const CellBlock& block) {
  for (std::int64_t b = 0; b < block.rows; ++b) {
    for (std::int64_t q = block.first; q < block.last; ++q) {
      const float* g = block.gates + b * block.gate_stride + q * kPanel;
      const std::int64_t unit = b * block.state_stride + q * kGroupUnits;
      const std::int64_t units = block.hidden - q * kGroupUnits < kGroupUnits
                                     ? block.hidden - q * kGroupUnits
                                     : kGroupUnits;
      if (units == kGroupUnits) {
        update_group<V>(g, block.c_in + unit, block.c_out + unit, block.h_out + unit);
        continue;
      }
      alignas(64) float padded_gates[kPanel] = {};
      alignas(64) float padded_c[kGroupUnits] = {};
      alignas(64) float padded_h[kGroupUnits];
      for (std::int64_t gate = 0; gate < 4; ++gate)
        for (std::int64_t u = 0; u < units; ++u)
          padded_gates[gate * kGroupUnits + u] = g[gate * units + u];
      for (std::int64_t u = 0; u < units; ++u) padded_c[u] = block.c_in[unit + u];
      update_group<V>(padded_gates, padded_c, padded_c, padded_h);
      for (std::int64_t u = 0; u < units; ++u) {
        block.c_out[unit + u] = padded_c[u];
        block.h_out[unit + u] = padded_h[u];
      }
    }
  }
}

void update_cells_baseline(const CellBlock& block) { update_cells_with<Vec8>(block); }

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v3"))) void update_cells_avx2(const CellBlock& block) {
  update_cells_with<Vec8>(block);
}

// A group's sixteen units in one vector.
__attribute__((target("arch=x86-64-v4"))) void update_cells_avx512(const CellBlock& block) {
  update_cells_with<Vec16>(block);
}
#endif

}  // namespace

void update_cells(ProductIsa isa, const CellBlock& block) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  if (isa == ProductIsa::kAvx512) return update_cells_avx512(block);
  if (isa == ProductIsa::kAvx2) return update_cells_avx2(block);
#endif
  update_cells_baseline(block);
}

}  // namespace corvane
