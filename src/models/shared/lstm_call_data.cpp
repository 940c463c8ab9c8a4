/*
 * Per-row helpers that move one row's state and outputs between the kernel's working buffers and
 * the caller's arrays. Initial and final states are laid out as [state][row][hidden]. Outputs go
 * either into the dense rows × steps × width array or, when picked, to every pick naming that row
 * and position.
 */
#include "models/shared/lstm_call_data.h"

#include <algorithm>
#include <cstring>

namespace corvane {

void LstmCallData::start_state(std::int64_t state, std::int64_t row, float* h, float* c) const {
  const std::int64_t hidden = shape.hidden_size;
  // Without initial states, every row starts from zero h and c.
  if (initial == nullptr) {
    std::fill_n(h, hidden, 0.0f);
    std::fill_n(c, hidden, 0.0f);
    return;
  }
  // Without per_row the initial states hold one row per state, shared by every row: state 2 with
  // hidden 4 gives offset 8 whatever the row. With per_row and 3 rows, row 1 gives (2 * 3 + 1) * 4
  // = 28.
  const std::int64_t offset = (state * (initial->per_row ? rows : 1) +
                               (initial->per_row ? row : 0)) * hidden;
  std::memcpy(h, initial->h + offset, static_cast<std::size_t>(hidden) * sizeof(float));
  std::memcpy(c, initial->c + offset, static_cast<std::size_t>(hidden) * sizeof(float));
}

void LstmCallData::finish_state(std::int64_t state, std::int64_t row, const float* h,
                                const float* c) const {
  if (final_states == nullptr) return;
  const std::int64_t hidden = shape.hidden_size;
  const std::int64_t offset = (state * rows + row) * hidden;
  std::memcpy(final_states->h + offset, h, static_cast<std::size_t>(hidden) * sizeof(float));
  std::memcpy(final_states->c + offset, c, static_cast<std::size_t>(hidden) * sizeof(float));
}

void LstmCallData::write_output(std::int64_t row, std::int64_t position, std::int64_t direction,
                                const float* values, std::int64_t first_unit,
                                std::int64_t last_unit) const {
  const std::int64_t width = shape.output_width();
  // Backward units follow the forward ones in a row: direction 1, hidden 4 and first unit 2 give
  // column 6.
  const std::int64_t offset = direction * shape.hidden_size + first_unit;
  const auto bytes = static_cast<std::size_t>(last_unit - first_unit) * sizeof(float);
  if (!picked) {
    std::memcpy(output + (row * steps + position) * width + offset, values, bytes);
    return;
  }
  const auto positions = pick_positions.begin();
  // A binary search over this row's sorted pick positions; several picks of the same position each
  // receive a copy.
  for (auto k = std::lower_bound(positions + pick_begin[row], positions + pick_begin[row + 1],
                                 position);
       k != positions + pick_begin[row + 1] && *k == position; ++k)
    std::memcpy(output + pick_outputs[k - positions] * width + offset, values, bytes);
}

}  // namespace corvane
