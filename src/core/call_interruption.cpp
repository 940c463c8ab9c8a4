/*
 * Keeps one stop check per thread: a scope swaps its state into the thread-local slot and restores
 * the replaced one on destruction, so nested scopes unwind in reverse order.
 */
#include "core/call_interruption.h"

#include <utility>

namespace corvane {

thread_local InterruptionScope::State InterruptionScope::current_;

InterruptionScope::InterruptionScope(std::function<bool()> should_stop,
                                     std::chrono::nanoseconds interval)
    : replaced_(std::exchange(current_, State{std::move(should_stop), interval,
                                             std::chrono::steady_clock::now() + interval,
                                             false})) {}

InterruptionScope::~InterruptionScope() { current_ = std::move(replaced_); }

void interruption_point() {
  InterruptionScope::State& state = InterruptionScope::current_;
  if (!state.should_stop) return;
  if (state.stopped) throw CallInterrupted();
  const auto now = std::chrono::steady_clock::now();
  if (now < state.next_check) return;
  // The next deadline counts from this check, not from the previous deadline, so a late boundary
  // never causes back-to-back checks.
  state.next_check = now + state.interval;
  if (!state.should_stop()) return;
  state.stopped = true;
  throw CallInterrupted();
}

}  // namespace corvane
