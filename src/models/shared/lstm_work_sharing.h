#pragma once

// How the LSTM kernel shares a run among libtorch's intra-op threads without a barrier per step.
// A run is a sequence of phases (the input projection of a chunk of steps, then each step of
// the recurrence), each cut into pieces that depend only on the phases before it. Every thread
// of the parallel region walks the same sequence; in each phase it claims pieces one at a time
// through an atomic counter until none is left, then waits until the phase's pieces are all done
// before it claims pieces of the next one. No thread waits for another to arrive: a thread that
// the system has not scheduled yet simply claims nothing.
//
// A thread that loses its processor in the middle of a piece would still hold every other one
// up until it runs again (milliseconds on a busy machine). Pieces that compute into their
// thread's own memory and only then publish their results (run_redoable, the steps of the
// recurrence) do not: a thread that has waited a few pieces' time without any piece finishing
// computes the missing ones itself, and whichever thread finishes a piece first publishes it, exactly
// once; the other's copy is dropped.
//
// On the calling thread alone (`solo`), the phases run their pieces in order, with no atomic
// operation at all.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace corvane {

class LstmPhases {
 public:
  // `redo_slots`: the most pieces a redoable phase has.
  LstmPhases(bool shared, std::int64_t redo_slots = 0);
  LstmPhases(const LstmPhases&) = delete;
  LstmPhases& operator=(const LstmPhases&) = delete;

  bool shared() const { return shared_; }

  // Where one thread stands in the sequence of phases.
  struct Cursor {
    std::int64_t first_piece = 0;  // pieces of the phases before the current one
    std::int64_t piece_nanoseconds = 0;  // how long this thread's last redoable piece took
  };

  // Runs `piece(i)` for i in [0, pieces), each exactly once among the threads; returns once every
  // piece of the phase is done (on this thread or another). Every thread taking part calls
  // `run` or `run_redoable` with the same sequence of piece counts, each with its own cursor.
  template <class Piece>
  void run(Cursor& cursor, std::int64_t pieces, Piece&& piece) {
    if (!shared_) {
      for (std::int64_t i = 0; i < pieces; ++i) piece(i);
      return;
    }
    const std::int64_t first = cursor.first_piece;
    const std::int64_t end = first + pieces;
    wait_until_done(first);
    for (std::int64_t id = claim(end); id < end; id = claim(end)) {
      piece(id - first);
      done_.fetch_add(1, std::memory_order_release);
    }
    cursor.first_piece = end;
    wait_until_done(end);
  }

  // As run, for pieces that `compute(i)` into the calling thread's own memory, reading only what
  // the phases before wrote, and then `publish(i)` their results: each piece is published
  // exactly once, by the thread that computed it first (at most `redo_slots` pieces).
  template <class Compute, class Publish>
  void run_redoable(Cursor& cursor, std::int64_t pieces, Compute&& compute, Publish&& publish) {
    if (!shared_) {
      for (std::int64_t i = 0; i < pieces; ++i) {
        compute(i);
        publish(i);
      }
      return;
    }
    const std::int64_t first = cursor.first_piece;
    const std::int64_t end = first + pieces;
    const auto finish = [&](std::int64_t id) {
      std::atomic<std::int64_t>& slot = published_[static_cast<std::size_t>(id % redo_slots_)];
      std::int64_t seen = slot.load(std::memory_order_acquire);
      if (seen >= id) return;
      const std::int64_t start = nanoseconds_now();
      compute(id - first);
      cursor.piece_nanoseconds = nanoseconds_now() - start;
      if (!slot.compare_exchange_strong(seen, id, std::memory_order_acq_rel)) return;
      publish(id - first);
      done_.fetch_add(1, std::memory_order_release);
    };
    wait_until_done(first);
    for (std::int64_t id = claim(end); id < end; id = claim(end)) finish(id);
    cursor.first_piece = end;
    // Some pieces' time without any piece finishing (a piece's thread has probably lost its
    // processor, for milliseconds).
    const std::int64_t patience = std::clamp(4 * cursor.piece_nanoseconds,
                                             kLeastPatienceNanoseconds, kMostPatienceNanoseconds);
    while (!wait_until_done(end, patience)) {
      // Nothing finished for a while: compute the pieces still missing here.
      const std::int64_t claimed = std::min(claimed_.load(std::memory_order_relaxed), end);
      for (std::int64_t id = first; id < claimed; ++id) finish(id);
    }
  }

 private:
  static constexpr std::int64_t kLeastPatienceNanoseconds = 30'000;
  static constexpr std::int64_t kMostPatienceNanoseconds = 1'000'000;

  static std::int64_t nanoseconds_now();

  // The next piece below `end`, or `end` when every one is claimed.
  std::int64_t claim(std::int64_t end) {
    std::int64_t next = claimed_.load(std::memory_order_relaxed);
    while (next < end && !claimed_.compare_exchange_weak(next, next + 1, std::memory_order_relaxed)) {
    }
    return next < end ? next : end;
  }
  // Spins while the wait is likely short, then gives the processor away between looks; with a
  // patience, returns false once no piece has finished for that long.
  bool wait_until_done(std::int64_t pieces, std::int64_t patience_nanoseconds = -1) const;

  bool shared_;
  std::int64_t redo_slots_;
  // Per slot, the last piece published through it (pieces id and id + redo_slots share one).
  std::unique_ptr<std::atomic<std::int64_t>[]> published_;
  alignas(64) std::atomic<std::int64_t> claimed_{0};
  alignas(64) std::atomic<std::int64_t> done_{0};
};

}  // namespace corvane
