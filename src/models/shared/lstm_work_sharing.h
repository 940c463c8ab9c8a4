#pragma once

// How the LSTM kernel shares a run among libtorch's intra-op threads without a barrier per step.
// A run is a sequence of phases (the input projection of a chunk of steps, then each step of
// the recurrence), each cut into pieces that depend only on the phases before it. Every thread
// of the parallel region walks the same sequence; in each phase it claims pieces one at a time
// through an atomic counter until none is left, then waits until the phase's pieces are all done
// before it claims pieces of the next one. No thread waits for another to arrive: a thread that
// the system has not scheduled yet simply claims nothing, and only one descheduled in the middle
// of a piece can hold the others up, for that piece alone.
//
// On the calling thread alone (`solo`), the phases run their pieces in order, with no atomic
// operation at all.

#include <atomic>
#include <cstdint>

namespace corvane {

class LstmPhases {
 public:
  explicit LstmPhases(bool shared) : shared_(shared) {}
  LstmPhases(const LstmPhases&) = delete;
  LstmPhases& operator=(const LstmPhases&) = delete;

  bool shared() const { return shared_; }

  // Where one thread stands in the sequence of phases.
  struct Cursor {
    std::int64_t first_piece = 0;  // pieces of the phases before the current one
  };

  // Runs `piece(i)` for i in [0, pieces), each exactly once among the threads; returns once every
  // piece of the phase is done (on this thread or another). Every thread taking part calls
  // `run` with the same sequence of piece counts, each with its own cursor.
  template <class Piece>
  void run(Cursor& cursor, std::int64_t pieces, Piece&& piece) {
    if (!shared_) {
      for (std::int64_t i = 0; i < pieces; ++i) piece(i);
      return;
    }
    const std::int64_t first = cursor.first_piece;
    const std::int64_t end = first + pieces;
    wait_until_done(first);
    std::int64_t next = claimed_.load(std::memory_order_relaxed);
    while (next < end) {
      if (!claimed_.compare_exchange_weak(next, next + 1, std::memory_order_relaxed)) continue;
      piece(next - first);
      done_.fetch_add(1, std::memory_order_release);
      next = claimed_.load(std::memory_order_relaxed);
    }
    cursor.first_piece = end;
    wait_until_done(end);
  }

 private:
  // Spins while the wait is likely short, then gives the processor away between looks.
  void wait_until_done(std::int64_t pieces) const;

  bool shared_;
  alignas(64) std::atomic<std::int64_t> claimed_{0};
  alignas(64) std::atomic<std::int64_t> done_{0};
};

}  // namespace corvane
