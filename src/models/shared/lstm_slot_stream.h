#pragma once

// Whole rows of one layer of an LSTM run, streamed through a fixed number of slots: a group of
// slots runs one product and one round of cell updates per step over the rows in its slots, and
// as soon as a row ends, its slot takes the next row from a queue that every group of the call
// shares. Until the queue is empty every step runs with all the slots busy, however the rows'
// lengths differ; a group whose thread runs slower (a busy core) simply takes fewer rows, and
// the groups never wait for each other before the layer ends.
//
// A row starts from its initial state in whatever slot, step and group it lands, and its
// products add their terms in the same order whatever the other slots hold (panel_product.h):
// its values are those of the row run alone, bit for bit.
//
// Internal to the kernel (lstm_kernel.cpp).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "models/shared/lstm_call_data.h"

namespace corvane {

// The rows of one layer, direction after direction, each direction's rows longest first (so
// that the last rows the groups take are the shortest, and the groups end about together). The
// groups of a call take them concurrently.
class LstmRowQueue {
 public:
  // `rows` and `lengths`: the call's rows of positive length, longest first, with their lengths.
  LstmRowQueue(std::span<const std::int64_t> rows, std::span<const std::int64_t> lengths,
               std::int64_t directions);

  struct Entry {
    std::int64_t row;
    std::int64_t length;
    std::int64_t direction;
  };
  // The next entry, or nothing once every one is taken.
  std::optional<Entry> take();

 private:
  std::span<const std::int64_t> rows_;
  std::span<const std::int64_t> lengths_;
  std::int64_t entries_;
  alignas(64) std::atomic<std::int64_t> next_{0};
};

// What one group of slots works in, whatever layer it runs: the slots' states, one step's gates,
// and the input projections of as many steps ahead as `budget_bytes` holds (one at least).
class LstmSlotScratch {
 public:
  LstmSlotScratch(const LstmShape& shape, std::int64_t slots, std::int64_t budget_bytes);

  std::int64_t slots() const { return slots_; }
  std::int64_t steps_ahead() const { return steps_ahead_; }
  // The states before a step and after it, in two buffers that take turns, slots x H each.
  float* h(std::int64_t buffer) const { return h_.get() + buffer * slots_ * hidden_; }
  float* c(std::int64_t buffer) const { return c_.get() + buffer * slots_ * hidden_; }
  float* step_gates() const { return step_gates_.get(); }    // slots x 4H
  float* projections() const { return projections_.get(); }  // slots * steps ahead x 4H
  float* inputs() const { return inputs_.get(); }            // slots * steps ahead x widest input
  // Per step ahead and slot, where the slot's gates start (its projection or table row).
  const float** start_rows() const { return start_rows_.get(); }

 private:
  std::int64_t slots_, steps_ahead_, hidden_;
  std::unique_ptr<float[]> h_, c_, step_gates_, projections_, inputs_;
  std::unique_ptr<const float*[]> start_rows_;
};

// One layer's outputs below the last, for the next layer to read: rows x steps x width.
struct LstmLayerOutputs {
  const float* below = nullptr;  // the layer below's (layers above the first)
  float* own = nullptr;          // this layer's (layers below the last)
};

// Runs rows of layer `layer` from `queue` through the slots of `scratch` until the queue is
// empty and the last of them has ended.
void run_slot_stream(const LstmCallData& call, std::int64_t layer, LstmLayerOutputs outputs,
                     LstmRowQueue& queue, LstmSlotScratch& scratch);

}  // namespace corvane
