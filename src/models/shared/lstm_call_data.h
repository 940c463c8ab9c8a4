#pragma once

// What one run of the LSTM kernel reads and where it writes, shared by every way the run's rows
// are computed (lstm_row_group.h, lstm_slot_stream.h), with the few things each of them does to
// a single row: its initial state, its final state, its outputs. Internal to the kernel.

#include <algorithm>
#include <cstdint>
#include <span>

#include "models/shared/lstm_kernel.h"

namespace corvane {

struct LstmCallData {
  LstmShape shape;
  std::span<const LstmKernel::Direction> directions;  // layer by layer, forward first
  ProductIsa isa;
  const float* input;  // rows x steps x input_size, unless `ids` is set
  // Or the inputs by id: rows x steps ids of rows of `embedding` ([ids][input_size]).
  const std::int64_t* ids = nullptr;
  const float* embedding = nullptr;
  std::int64_t steps;
  std::int64_t rows;  // of the call: the states are [layers * directions][rows][H]
  const LstmInitialStates* initial;   // or null: zero states
  const LstmFinalStates* final_states;  // or null
  // The last layer's outputs: rows x steps x width when `picked` is false, else one row of
  // width values per pick. A picked row r's picks, sorted by position, are entries
  // [pick_begin[r], pick_begin[r + 1]) of pick_positions and pick_outputs (output row).
  float* output;
  bool picked;
  std::span<const std::int64_t> pick_begin;
  std::span<const std::int64_t> pick_positions;
  std::span<const std::int64_t> pick_outputs;

  // The initial state `state` (layer * directions + direction) of `row` into h and c.
  void start_state(std::int64_t state, std::int64_t row, float* h, float* c) const;
  // A row's state after its last step into the final states, if they are wanted.
  void finish_state(std::int64_t state, std::int64_t row, const float* h, const float* c) const;
  // Units [first_unit, last_unit) of the last layer's output of `row` at `position` in
  // direction `direction`: `values` holds them (values[0] is unit first_unit).
  void write_output(std::int64_t row, std::int64_t position, std::int64_t direction,
                    const float* values, std::int64_t first_unit, std::int64_t last_unit) const;
};

// The panels a step on one thread takes at a time, product and cell updates: as many stripes as
// keep the gates of `rows` rows in the first-level cache (about 32 KB), one at least.
inline std::int64_t solo_step_panels(std::int64_t rows) {
  constexpr std::int64_t kStepShareBytes = 32 * 1024;
  const std::int64_t stripe_bytes =
      rows * kStripePanels * kPanel * static_cast<std::int64_t>(sizeof(float));
  return std::max<std::int64_t>(1, kStepShareBytes / stripe_bytes) * kStripePanels;
}

}  // namespace corvane
