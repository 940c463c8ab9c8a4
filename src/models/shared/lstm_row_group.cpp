#include "models/shared/lstm_row_group.h"

#include <algorithm>
#include <cstring>

#include "models/shared/lstm_cells.h"
#include "models/shared/panel_product.h"

namespace corvane {
namespace {

// Threads sharing a group's projection take this many positions at a time: enough rows for an
// efficient product, few enough that the pieces spread over the threads.
constexpr std::int64_t kSharedProjectionRows = 96;

std::unique_ptr<float[]> floats(std::int64_t count) {
  return std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(count));
}

// One direction of one layer of a group.
struct DirectionPass {
  const LstmCallData& call;
  const LstmRowGroup& group;
  LstmScratch& scratch;
  const LstmKernel::Direction& weights;
  std::int64_t layer;
  std::int64_t direction;  // 0 forward, 1 reverse
  bool last_layer;

  std::int64_t hidden() const { return call.shape.hidden_size; }
  std::int64_t width() const { return call.shape.output_width(); }
  std::int64_t state() const { return layer * call.shape.directions + direction; }
  std::int64_t count() const { return static_cast<std::int64_t>(group.rows.size()); }

  // The rows still running at step s: a prefix of the group's rows.
  std::int64_t running(std::int64_t s) const {
    return std::partition_point(group.lengths.begin(), group.lengths.end(),
                                [s](std::int64_t length) { return length > s; }) -
           group.lengths.begin();
  }
  // Step s is position s of a row in the forward direction, length - 1 - s in the reverse one.
  std::int64_t position(std::int64_t i, std::int64_t s) const {
    return direction == 1 ? group.lengths[i] - 1 - s : s;
  }
  // The first layer's projections read from the kernel's table of the embedding's rows.
  bool from_table() const { return layer == 0 && call.ids != nullptr && !weights.input_table.empty(); }
  const float* input(std::int64_t i, std::int64_t position) const {
    const std::int64_t at = group.rows[i] * call.steps + position;
    if (layer == 0 && call.ids != nullptr)
      return call.embedding + call.ids[at] * call.shape.input_size;
    if (layer == 0) return call.input + at * call.shape.input_size;
    return scratch.layer_output(layer - 1) + (i * scratch.steps() + position) * width();
  }

  void start_states(std::int64_t first, std::int64_t last) const;
  void finish_states() const;
  void project(std::int64_t first_step, std::int64_t first, std::int64_t last) const;
  void step(std::int64_t s, float* gates, const float* const* start_rows,
            std::int64_t first_panel, std::int64_t last_panel) const;
  void compute_step(std::int64_t s, const float* gates, const float* const* start_rows,
                    std::int64_t first_panel, std::int64_t last_panel,
                    LstmPieceScratch& own) const;
  void publish_step(std::int64_t s, std::int64_t first_panel, std::int64_t last_panel,
                    const LstmPieceScratch& own) const;
  void write_outputs(std::int64_t s, std::int64_t active, const float* h, std::int64_t first_unit,
                     std::int64_t last_unit) const;
};

void DirectionPass::start_states(std::int64_t first, std::int64_t last) const {
  for (std::int64_t i = first; i < last; ++i)
    call.start_state(state(), group.rows[i], scratch.h(0) + i * hidden(),
                     scratch.c(0) + i * hidden());
}

// A row's state after its last step s = length - 1 lies in the buffers that step wrote,
// (s + 1) % 2 (the initial ones for a row of length 0).
void DirectionPass::finish_states() const {
  for (std::int64_t i = 0; i < count(); ++i) {
    const std::int64_t buffer = group.lengths[i] % 2;
    call.finish_state(state(), group.rows[i], scratch.h(buffer) + i * hidden(),
                      scratch.c(buffer) + i * hidden());
  }
}

// Positions [first, last) of the chunk that starts at `first_step`, step after step (the rows
// running at each): their inputs staged side by side, then one product into their gates; or,
// from a table, where each one's projection lies.
void DirectionPass::project(std::int64_t first_step, std::int64_t first, std::int64_t last) const {
  const std::int64_t input_width = weights.input_size;
  const std::int64_t gate_width = 4 * hidden();
  const auto bytes = static_cast<std::size_t>(input_width) * sizeof(float);
  const bool table = from_table();
  std::int64_t s = first_step;
  std::int64_t step_start = 0;  // position of step s's first row in the chunk
  for (std::int64_t q = first; q < last; ++q) {
    while (q - step_start >= running(s)) step_start += running(s++);
    const std::int64_t i = q - step_start;
    const std::int64_t p = position(i, s);
    if (table)
      scratch.start_rows()[q] = weights.input_table.data() +
                                call.ids[group.rows[i] * call.steps + p] * gate_width;
    else
      std::memcpy(scratch.inputs() + q * input_width, input(i, p), bytes);
  }
  if (table) return;
  multiply_add_panels(call.isa, scratch.inputs() + first * input_width, input_width, last - first,
                      input_width, weights.weight_ih.data(), gate_width, 0,
                      unit_groups(hidden()),
                      {weights.bias.data(), 0, scratch.gates() + first * gate_width, gate_width});
}

// Panels [first_panel, last_panel) of step s (their units' groups) on one thread: the product
// onto the step's projections (or from the rows' table rows), the cell updates, the outputs.
void DirectionPass::step(std::int64_t s, float* gates, const float* const* start_rows,
                         std::int64_t first_panel, std::int64_t last_panel) const {
  const std::int64_t active = running(s);
  const std::int64_t gate_width = 4 * hidden();
  float* h_after = scratch.h((s + 1) % 2);
  multiply_add_panels(call.isa, scratch.h(s % 2), hidden(), active, hidden(),
                      weights.weight_hh.data(), gate_width, first_panel, last_panel,
                      {gates, gate_width, gates, gate_width, start_rows});
  update_cells(call.isa, {active, hidden(), first_panel, last_panel, gates, gate_width,
                          scratch.c(s % 2), scratch.c((s + 1) % 2), h_after, hidden()});
  write_outputs(s, active, h_after, first_panel * kGroupUnits,
                std::min(last_panel * kGroupUnits, hidden()));
}

// The same piece computed into a thread's own memory, reading only what earlier steps wrote...
void DirectionPass::compute_step(std::int64_t s, const float* gates,
                                 const float* const* start_rows, std::int64_t first_panel,
                                 std::int64_t last_panel, LstmPieceScratch& own) const {
  const std::int64_t active = running(s);
  const std::int64_t gate_width = 4 * hidden();
  multiply_add_panels(call.isa, scratch.h(s % 2), hidden(), active, hidden(),
                      weights.weight_hh.data(), gate_width, first_panel, last_panel,
                      {gates, gate_width, own.gates(), gate_width, start_rows});
  update_cells(call.isa, {active, hidden(), first_panel, last_panel, own.gates(), gate_width,
                          scratch.c(s % 2), own.c(), own.h(), hidden()});
}

// ...and then published: its units' states and outputs.
void DirectionPass::publish_step(std::int64_t s, std::int64_t first_panel,
                                 std::int64_t last_panel, const LstmPieceScratch& own) const {
  const std::int64_t active = running(s);
  const std::int64_t first_unit = first_panel * kGroupUnits;
  const std::int64_t last_unit = std::min(last_panel * kGroupUnits, hidden());
  const auto bytes = static_cast<std::size_t>(last_unit - first_unit) * sizeof(float);
  for (std::int64_t i = 0; i < active; ++i) {
    const std::int64_t unit = i * hidden() + first_unit;
    std::memcpy(scratch.h((s + 1) % 2) + unit, own.h() + unit, bytes);
    std::memcpy(scratch.c((s + 1) % 2) + unit, own.c() + unit, bytes);
  }
  write_outputs(s, active, own.h(), first_unit, last_unit);
}

void DirectionPass::write_outputs(std::int64_t s, std::int64_t active, const float* h,
                                  std::int64_t first_unit, std::int64_t last_unit) const {
  const auto bytes = static_cast<std::size_t>(last_unit - first_unit) * sizeof(float);
  for (std::int64_t i = 0; i < active; ++i) {
    const float* values = h + i * hidden() + first_unit;
    const std::int64_t p = position(i, s);
    if (last_layer)
      call.write_output(group.rows[i], p, direction, values, first_unit, last_unit);
    else
      std::memcpy(scratch.layer_output(layer) + (i * scratch.steps() + p) * width() +
                      direction * hidden() + first_unit,
                  values, bytes);
  }
}

}  // namespace

LstmPieceScratch::LstmPieceScratch(const LstmShape& shape, std::int64_t rows)
    : gates_(floats(rows * 4 * shape.hidden_size)),
      c_(floats(rows * shape.hidden_size)),
      h_(floats(rows * shape.hidden_size)) {}

LstmScratch::LstmScratch(const LstmShape& shape, std::int64_t rows, std::int64_t steps,
                         std::int64_t budget_bytes)
    : rows_(rows), steps_(steps), hidden_(shape.hidden_size) {
  const std::int64_t hidden = shape.hidden_size;
  const std::int64_t widest_input =
      std::max(shape.input_size, shape.layers > 1 ? shape.output_width() : 0);
  const std::int64_t position_bytes =
      (4 * hidden + widest_input) * static_cast<std::int64_t>(sizeof(float));
  // One step of every row at least, every step of every row at most.
  positions_ = std::clamp(budget_bytes / position_bytes, rows, std::max(rows * steps, rows));
  h_ = floats(2 * rows * hidden);
  c_ = floats(2 * rows * hidden);
  gates_ = floats(positions_ * 4 * hidden);
  inputs_ = floats(positions_ * widest_input);
  start_rows_ = std::make_unique_for_overwrite<const float*[]>(static_cast<std::size_t>(positions_));
  for (std::int64_t i = 0; i < 2 && i < shape.layers - 1; ++i)
    layer_outputs_[i] = floats(rows * steps * shape.output_width());
}

void run_row_group(const LstmCallData& call, const LstmRowGroup& group, LstmScratch& scratch,
                   LstmPhases& phases, LstmPhases::Cursor& cursor, LstmPieceScratch* own) {
  const LstmShape& shape = call.shape;
  const auto rows = static_cast<std::int64_t>(group.rows.size());
  if (rows == 0) return;
  const std::int64_t hidden = shape.hidden_size;
  const std::int64_t panels = unit_groups(hidden);
  const std::int64_t longest = group.lengths[0];
  for (std::int64_t layer = 0; layer < shape.layers; ++layer) {
    for (std::int64_t d = 0; d < shape.directions; ++d) {
      const DirectionPass pass{call,
                               group,
                               scratch,
                               call.directions[static_cast<std::size_t>(layer * shape.directions + d)],
                               layer,
                               d,
                               layer == shape.layers - 1};
      phases.run(cursor, 1, [&](std::int64_t) { pass.start_states(0, rows); });
      for (std::int64_t first_step = 0; first_step < longest;) {
        // As many steps as the scratch holds the projections of (one at least).
        std::int64_t positions = pass.running(first_step);
        std::int64_t end_step = first_step + 1;
        while (end_step < longest && positions + pass.running(end_step) <= scratch.positions())
          positions += pass.running(end_step++);
        const std::int64_t projection_pieces =
            phases.shared() ? (positions + kSharedProjectionRows - 1) / kSharedProjectionRows : 1;
        phases.run(cursor, projection_pieces, [&](std::int64_t piece) {
          pass.project(first_step, positions * piece / projection_pieces,
                       positions * (piece + 1) / projection_pieces);
        });
        float* gates = scratch.gates();
        const float** start_rows = pass.from_table() ? scratch.start_rows() : nullptr;
        for (std::int64_t s = first_step; s < end_step; ++s) {
          const std::int64_t active = pass.running(s);
          if (phases.shared()) {
            // A whole stripe per piece, redone by a waiting thread if its own is held up.
            phases.run_redoable(
                cursor, (panels + kStripePanels - 1) / kStripePanels,
                [&](std::int64_t piece) {
                  pass.compute_step(s, gates, start_rows, piece * kStripePanels,
                                    std::min(panels, (piece + 1) * kStripePanels), *own);
                },
                [&](std::int64_t piece) {
                  pass.publish_step(s, piece * kStripePanels,
                                    std::min(panels, (piece + 1) * kStripePanels), *own);
                });
          } else {
            const std::int64_t share = solo_step_panels(active);
            phases.run(cursor, (panels + share - 1) / share, [&](std::int64_t piece) {
              pass.step(s, gates, start_rows, piece * share, std::min(panels, (piece + 1) * share));
            });
          }
          gates += active * 4 * hidden;
          if (start_rows != nullptr) start_rows += active;
        }
        first_step = end_step;
      }
      phases.run(cursor, 1, [&](std::int64_t) { pass.finish_states(); });
    }
  }
}

}  // namespace corvane
