#include "models/shared/lstm_work_sharing.h"

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvane {

LstmPhases::LstmPhases(bool shared, std::int64_t redo_slots)
    : shared_(shared),
      redo_slots_(std::max<std::int64_t>(redo_slots, 1)),
      published_(std::make_unique<std::atomic<std::int64_t>[]>(
          static_cast<std::size_t>(redo_slots_))) {
  for (std::int64_t i = 0; i < redo_slots_; ++i)
    published_[static_cast<std::size_t>(i)].store(-1, std::memory_order_relaxed);
}

std::int64_t LstmPhases::nanoseconds_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool LstmPhases::wait_until_done(std::int64_t pieces, std::int64_t patience_nanoseconds) const {
  // About the length of a small piece; past that, the piece's thread has probably lost its
  // processor, and spinning would only keep another thread from it.
  constexpr int kSpins = 4000;
  using Clock = std::chrono::steady_clock;
  std::int64_t done = done_.load(std::memory_order_acquire);
  std::int64_t done_since = done;  // as it was at `since`
  Clock::time_point since = Clock::now();
  for (int spin = 0; done < pieces; ++spin) {
    if (spin < kSpins) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    } else {
      std::this_thread::yield();
    }
    done = done_.load(std::memory_order_acquire);
    if (patience_nanoseconds >= 0 && spin % 64 == 63) {
      const Clock::time_point now = Clock::now();
      if (done != done_since) {
        done_since = done;
        since = now;
      } else if (now - since > std::chrono::nanoseconds(patience_nanoseconds)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace corvane
