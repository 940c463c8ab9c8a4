#include "models/shared/lstm_slot_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "models/shared/lstm_cells.h"
#include "models/shared/panel_product.h"

namespace corvane {
namespace {

// The most steps a group plans ahead (and takes rows for before it runs them).
constexpr std::int64_t kMostStepsAhead = 64;

// A row in a slot, `done` of its `length` steps run; a slot without a row is free.
struct SlotRow {
  std::int64_t row = -1;
  std::int64_t length = 0;
  std::int64_t done = 0;

  bool busy() const { return row >= 0 && done < length; }
};

// One group's run of one layer. It plans the slots' rows a few steps ahead (as many as the
// scratch holds the input projections of), projects those steps' inputs in one product, then
// runs the steps; before each plan, the rows still running move to the first slots, so that a
// step's product covers the busy slots and no free one once the queue is empty.
class SlotStream {
 public:
  SlotStream(const LstmCallData& call, std::int64_t layer, LstmLayerOutputs outputs,
             LstmRowQueue& queue, LstmSlotScratch& scratch)
      : call_(call),
        layer_(layer),
        outputs_(outputs),
        queue_(queue),
        scratch_(scratch),
        hidden_(call.shape.hidden_size),
        slots_(scratch.slots()),
        now_(static_cast<std::size_t>(slots_)),
        planned_(static_cast<std::size_t>(slots_ * scratch.steps_ahead())),
        planned_rows_(static_cast<std::size_t>(scratch.steps_ahead())) {}

  void run() {
    while (plan()) {
      project();
      for (std::int64_t k = 0; k < planned_steps_; ++k) step(k);
    }
  }

 private:
  const LstmKernel::Direction& weights() const {
    return call_.directions[static_cast<std::size_t>(layer_ * call_.shape.directions + direction_)];
  }
  // A row's step `done` reads position `done` in the forward direction, length - 1 - done in
  // the reverse one.
  std::int64_t position(const SlotRow& slot) const {
    return direction_ == 1 ? slot.length - 1 - slot.done : slot.done;
  }
  const float* input(std::int64_t row, std::int64_t position) const {
    const std::int64_t at = row * call_.steps + position;
    if (layer_ > 0) return outputs_.below + at * call_.shape.output_width();
    if (call_.ids != nullptr) return call_.embedding + call_.ids[at] * call_.shape.input_size;
    return call_.input + at * call_.shape.input_size;
  }

  std::int64_t move_busy_rows_first();
  std::optional<LstmRowQueue::Entry> next_row();
  bool plan();
  void project();
  void step(std::int64_t k);

  const LstmCallData& call_;
  std::int64_t layer_;
  LstmLayerOutputs outputs_;
  LstmRowQueue& queue_;
  LstmSlotScratch& scratch_;
  std::int64_t hidden_;
  std::int64_t slots_;
  std::vector<SlotRow> now_;       // each slot's row before the next step
  std::vector<SlotRow> planned_;   // steps ahead x slots: each slot's row at each planned step
  std::vector<std::int64_t> planned_rows_;  // the slots each planned step's product covers
  std::int64_t planned_steps_ = 0;
  std::int64_t buffer_ = 0;      // the state buffer the next step reads
  std::int64_t direction_ = -1;  // of the rows in the slots (-1 while they are all free)
  // A row of the other direction, taken while the slots still ran rows of this one: the slots
  // take it, and the rows after it, once they are all free.
  std::optional<LstmRowQueue::Entry> held_;
  bool taking_ = true;  // false once the queue is empty or a row is held, until the next plan
};

std::int64_t SlotStream::move_busy_rows_first() {
  const auto bytes = static_cast<std::size_t>(hidden_) * sizeof(float);
  std::int64_t busy = 0;
  for (std::int64_t i = 0; i < slots_; ++i) {
    if (!now_[i].busy()) continue;
    if (i != busy) {
      std::memcpy(scratch_.h(buffer_) + busy * hidden_, scratch_.h(buffer_) + i * hidden_, bytes);
      std::memcpy(scratch_.c(buffer_) + busy * hidden_, scratch_.c(buffer_) + i * hidden_, bytes);
      now_[busy] = now_[i];
      now_[i] = SlotRow{};
    }
    ++busy;
  }
  return busy;
}

std::optional<LstmRowQueue::Entry> SlotStream::next_row() {
  if (!taking_) return std::nullopt;
  std::optional<LstmRowQueue::Entry> entry = held_ ? std::exchange(held_, std::nullopt)
                                                   : queue_.take();
  if (!entry) {
    taking_ = false;
    return std::nullopt;
  }
  if (direction_ < 0) direction_ = entry->direction;
  if (entry->direction != direction_) {
    held_ = entry;
    taking_ = false;
    return std::nullopt;
  }
  return entry;
}

bool SlotStream::plan() {
  if (move_busy_rows_first() == 0) direction_ = -1;
  taking_ = true;
  planned_steps_ = 0;
  for (std::int64_t k = 0; k < scratch_.steps_ahead(); ++k) {
    std::int64_t rows = 0;
    for (std::int64_t i = 0; i < slots_; ++i) {
      SlotRow& slot = now_[i];
      if (!slot.busy()) {
        slot = SlotRow{};
        if (const auto entry = next_row()) slot = {entry->row, entry->length, 0};
      }
      planned_[k * slots_ + i] = slot;
      if (slot.busy()) {
        rows = i + 1;
        ++slot.done;
      }
    }
    if (rows == 0) break;
    planned_rows_[k] = rows;
    ++planned_steps_;
  }
  return planned_steps_ > 0;
}

// Where every planned step's gates start for each slot: the projection of the slot's input (all
// the planned steps' inputs staged side by side, then one product), or the row of the kernel's
// table for inputs given by id; a free slot among busy ones reads the bias.
void SlotStream::project() {
  const LstmKernel::Direction& w = weights();
  const std::int64_t input_width = w.input_size;
  const std::int64_t gate_width = 4 * hidden_;
  const bool table = layer_ == 0 && call_.ids != nullptr && !w.input_table.empty();
  const auto bytes = static_cast<std::size_t>(input_width) * sizeof(float);
  std::int64_t staged = 0;
  for (std::int64_t k = 0; k < planned_steps_; ++k) {
    for (std::int64_t i = 0; i < planned_rows_[k]; ++i) {
      const SlotRow& slot = planned_[k * slots_ + i];
      const float*& start = scratch_.start_rows()[k * slots_ + i];
      if (!slot.busy()) {
        start = w.bias.data();
      } else if (table) {
        start = w.input_table.data() +
                call_.ids[slot.row * call_.steps + position(slot)] * gate_width;
      } else {
        std::memcpy(scratch_.inputs() + staged * input_width, input(slot.row, position(slot)),
                    bytes);
        start = scratch_.projections() + staged * gate_width;
        ++staged;
      }
    }
  }
  if (staged == 0) return;
  multiply_add_panels(call_.isa, scratch_.inputs(), input_width, staged, input_width,
                      w.weight_ih.data(), gate_width, 0, unit_groups(hidden_),
                      {w.bias.data(), 0, scratch_.projections(), gate_width});
}

void SlotStream::step(std::int64_t k) {
  const LstmKernel::Direction& w = weights();
  const std::int64_t rows = planned_rows_[k];
  const SlotRow* slots = planned_.data() + k * slots_;
  const std::int64_t state = layer_ * call_.shape.directions + direction_;
  const std::int64_t gate_width = 4 * hidden_;
  float* h_in = scratch_.h(buffer_);
  float* c_in = scratch_.c(buffer_);
  float* h_out = scratch_.h(1 - buffer_);
  float* c_out = scratch_.c(1 - buffer_);
  for (std::int64_t i = 0; i < rows; ++i)
    if (slots[i].busy() && slots[i].done == 0)
      call_.start_state(state, slots[i].row, h_in + i * hidden_, c_in + i * hidden_);
  // A few stripes at a time, product then cell updates, while their gates are in cache.
  const std::int64_t panels = unit_groups(hidden_);
  const std::int64_t share = solo_step_panels(rows);
  for (std::int64_t first = 0; first < panels; first += share) {
    const std::int64_t last = std::min(panels, first + share);
    multiply_add_panels(call_.isa, h_in, hidden_, rows, hidden_, w.weight_hh.data(), gate_width,
                        first, last,
                        {nullptr, 0, scratch_.step_gates(), gate_width,
                         scratch_.start_rows() + k * slots_});
    update_cells(call_.isa, {rows, hidden_, first, last, scratch_.step_gates(), gate_width, c_in,
                             c_out, h_out, hidden_});
  }
  const std::int64_t width = call_.shape.output_width();
  const auto bytes = static_cast<std::size_t>(hidden_) * sizeof(float);
  for (std::int64_t i = 0; i < rows; ++i) {
    const SlotRow& slot = slots[i];
    if (!slot.busy()) continue;
    const float* h = h_out + i * hidden_;
    const std::int64_t p = position(slot);
    if (outputs_.own != nullptr)
      std::memcpy(outputs_.own + (slot.row * call_.steps + p) * width + direction_ * hidden_, h,
                  bytes);
    else
      call_.write_output(slot.row, p, direction_, h, 0, hidden_);
    if (slot.done + 1 == slot.length) call_.finish_state(state, slot.row, h, c_out + i * hidden_);
  }
  buffer_ = 1 - buffer_;
}

}  // namespace

LstmRowQueue::LstmRowQueue(std::span<const std::int64_t> rows,
                           std::span<const std::int64_t> lengths, std::int64_t directions)
    : rows_(rows),
      lengths_(lengths),
      entries_(static_cast<std::int64_t>(rows.size()) * directions) {}

std::optional<LstmRowQueue::Entry> LstmRowQueue::take() {
  // The inputs were all written before the groups started, and each entry's outputs are its
  // own: the counter orders nothing else.
  const std::int64_t next = next_.fetch_add(1, std::memory_order_relaxed);
  if (next >= entries_) return std::nullopt;
  const auto count = static_cast<std::int64_t>(rows_.size());
  const std::int64_t i = next % count;
  return Entry{rows_[i], lengths_[i], next / count};
}

LstmSlotScratch::LstmSlotScratch(const LstmShape& shape, std::int64_t slots,
                                 std::int64_t budget_bytes)
    : slots_(slots), hidden_(shape.hidden_size) {
  const std::int64_t hidden = shape.hidden_size;
  const std::int64_t widest_input =
      std::max(shape.input_size, shape.layers > 1 ? shape.output_width() : 0);
  const std::int64_t position_bytes =
      (4 * hidden + widest_input) * static_cast<std::int64_t>(sizeof(float));
  steps_ahead_ = std::clamp<std::int64_t>(budget_bytes / (slots * position_bytes), 1,
                                          kMostStepsAhead);
  const auto floats = [](std::int64_t count) {
    return std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(count));
  };
  // Zeros: a free slot among busy ones runs on whatever state it holds, and that must never be
  // a NaN or a subnormal that slows the arithmetic down.
  h_ = std::make_unique<float[]>(static_cast<std::size_t>(2 * slots * hidden));
  c_ = std::make_unique<float[]>(static_cast<std::size_t>(2 * slots * hidden));
  step_gates_ = floats(slots * 4 * hidden);
  projections_ = floats(slots * steps_ahead_ * 4 * hidden);
  inputs_ = floats(slots * steps_ahead_ * widest_input);
  start_rows_ =
      std::make_unique_for_overwrite<const float*[]>(static_cast<std::size_t>(slots * steps_ahead_));
}

void run_slot_stream(const LstmCallData& call, std::int64_t layer, LstmLayerOutputs outputs,
                     LstmRowQueue& queue, LstmSlotScratch& scratch) {
  SlotStream(call, layer, outputs, queue, scratch).run();
}

}  // namespace corvane
