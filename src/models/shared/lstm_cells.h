#pragma once

// The cell updates of the LSTM kernel: from a step's complete gates, each unit's new cell state
// and output. The gates of a row are stored in groups of kGroupUnits units, a group's input,
// forget, cell and output gates side by side, so that one product panel (kPanel columns) holds
// exactly the gates of one group and a group's cells can be updated as soon as its panel is
// done. The last group may have fewer units (hidden % kGroupUnits), its four gates as tightly
// side by side: 4H columns in all.
//
// Every build computes the same values: the activations take the same operations on every lane
// and no multiply is fused with an add (the file is compiled without contraction), so AVX-512,
// AVX2 and the baseline agree bit for bit.

#include <cstdint>

#include "models/shared/panel_product.h"

namespace corvane {

inline constexpr std::int64_t kGroupUnits = 16;
static_assert(kPanel == 4 * kGroupUnits);

inline std::int64_t unit_groups(std::int64_t hidden) {
  return (hidden + kGroupUnits - 1) / kGroupUnits;
}

// The column of a gate (0 input, 1 forget, 2 cell, 3 output) of a unit.
inline std::int64_t gate_column(std::int64_t gate, std::int64_t unit, std::int64_t hidden) {
  const std::int64_t group = unit / kGroupUnits;
  const std::int64_t units = hidden - group * kGroupUnits < kGroupUnits
                                 ? hidden - group * kGroupUnits
                                 : kGroupUnits;
  return group * kPanel + gate * units + unit % kGroupUnits;
}

// Groups [first, last) of `rows` rows whose gates are complete (rows gate_stride floats apart):
// from the cell states c_in, the new ones go to c_out (which may be c_in) and the outputs to
// h_out (all three rows state_stride floats apart). Every pointer addresses row 0's column or
// unit 0.
struct CellBlock {
  std::int64_t rows;
  std::int64_t hidden;
  std::int64_t first;
  std::int64_t last;
  const float* gates;
  std::int64_t gate_stride;
  const float* c_in;
  float* c_out;
  float* h_out;
  std::int64_t state_stride;
};

// The cell updates of `block`; `isa` must be one the processor runs.
void update_cells(ProductIsa isa, const CellBlock& block);

}  // namespace corvane
