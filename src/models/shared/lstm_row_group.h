#pragma once

// The recurrence of the LSTM kernel for one group of rows, through every layer and direction:
// for each direction, the input projections of as many steps as the scratch budget holds in one
// product, then one product and one round of cell updates per step over the rows still running
// (a prefix of the group's rows, which come longest first). Everything is cut into the phases
// and pieces of lstm_work_sharing.h, so that the threads of a parallel region can share one
// group's steps; a group that a single thread runs takes its phases on that thread.
//
// Internal to the kernel (lstm_kernel.cpp).

#include <cstdint>
#include <memory>
#include <span>

#include "models/shared/lstm_call_data.h"
#include "models/shared/lstm_work_sharing.h"

namespace corvane {

// One group: rows of the call, longest first, and their lengths.
struct LstmRowGroup {
  std::span<const std::int64_t> rows;
  std::span<const std::int64_t> lengths;
};

// The scratch of one thread (or of the threads sharing one group's steps) for groups of at
// most `rows` rows of at most `steps` steps: the states, the outputs of the layers below the
// last, and the input projections of at least one step of the rows, as many as `budget_bytes`
// holds.
class LstmScratch {
 public:
  LstmScratch(const LstmShape& shape, std::int64_t rows, std::int64_t steps,
              std::int64_t budget_bytes);

  std::int64_t rows() const { return rows_; }
  std::int64_t steps() const { return steps_; }
  std::int64_t positions() const { return positions_; }  // of the projections held at once
  // The states before a step (read by it) and after it, in two buffers that take turns: step s
  // reads buffer s % 2 of each, rows x H.
  float* h(std::int64_t buffer) const { return h_.get() + buffer * rows_ * hidden_; }
  float* c(std::int64_t buffer) const { return c_.get() + buffer * rows_ * hidden_; }
  float* gates() const { return gates_.get(); }    // positions x 4H
  float* inputs() const { return inputs_.get(); }  // positions x widest input
  // positions: where each position's projection lies when it is read from a table
  const float** start_rows() const { return start_rows_.get(); }
  float* layer_output(std::int64_t layer) const {  // rows x steps x width
    return layer_outputs_[layer % 2].get();
  }

 private:
  std::int64_t rows_, steps_, hidden_, positions_;
  std::unique_ptr<float[]> h_, c_, gates_, inputs_;
  std::unique_ptr<const float*[]> start_rows_;
  std::unique_ptr<float[]> layer_outputs_[2];
};

// What a thread sharing a group's steps computes a piece into before publishing it: one step's
// gates, cell states and outputs of at most `rows` rows.
class LstmPieceScratch {
 public:
  LstmPieceScratch(const LstmShape& shape, std::int64_t rows);
  float* gates() const { return gates_.get(); }  // rows x 4H
  float* c() const { return c_.get(); }          // rows x H
  float* h() const { return h_.get(); }          // rows x H

 private:
  std::unique_ptr<float[]> gates_, c_, h_;
};

// Runs `group` through every layer and direction. Every thread sharing `phases` calls this with
// the same group and scratch, each with its own cursor and piece scratch (null on one thread).
void run_row_group(const LstmCallData& call, const LstmRowGroup& group, LstmScratch& scratch,
                   LstmPhases& phases, LstmPhases::Cursor& cursor, LstmPieceScratch* own);

}  // namespace corvane
