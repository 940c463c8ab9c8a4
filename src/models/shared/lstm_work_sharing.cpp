#include "models/shared/lstm_work_sharing.h"

#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvane {

void LstmPhases::wait_until_done(std::int64_t pieces) const {
  // About the length of a small piece; past that, the piece's thread has probably lost its
  // processor, and spinning would only keep another thread from it.
  constexpr int kSpins = 4000;
  for (int spin = 0; done_.load(std::memory_order_acquire) < pieces; ++spin) {
    if (spin < kSpins) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace corvane
