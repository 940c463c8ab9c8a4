#pragma once

// Stopping a long call early. Whoever starts a call installs a stop check for its length on the
// calling thread (an InterruptionScope); the pipeline, the processors' document loops and the
// models' batch loops call `interruption_point()` between documents and batches, where stopping
// leaves every document in a state that an error thrown there would leave. The check itself runs
// at most once per interval of wall time, so that boundaries met often cost only a clock read.
// Nothing here knows who asks for the stop or why: the caller that installed the check keeps its
// own reason and gives it back when CallInterrupted reaches it.

#include <chrono>
#include <functional>

namespace corvane {

// Thrown by `interruption_point()` once the installed check has asked to stop. It derives from
// no standard exception type on purpose: the handlers that turn standard and libtorch errors
// into a model's own error type must let it pass unchanged to the caller that installed the
// check.
class CallInterrupted {};

// Installs `should_stop` on the calling thread until the scope ends; a scope that ends restores
// the one it replaced. `should_stop` runs on this thread, from inside the engine, and returns
// true when the call should stop. It is first asked one `interval` after the scope starts, then
// at the first boundary after each further interval; once it has said stop, every later
// boundary of the scope throws without asking again. An empty `should_stop` makes a scope in
// which nothing stops (for a caller that has nobody to ask).
class InterruptionScope {
 public:
  InterruptionScope(std::function<bool()> should_stop, std::chrono::nanoseconds interval);
  ~InterruptionScope();
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;

 private:
  friend void interruption_point();

  struct State {
    std::function<bool()> should_stop;  // empty: no scope
    std::chrono::nanoseconds interval{};
    std::chrono::steady_clock::time_point next_check{};
    bool stopped = false;
  };
  static thread_local State current_;

  State replaced_;
};

// A document or batch boundary: throws CallInterrupted when the scope installed on this thread
// asks to stop. Without a scope (other threads, callers that never stop) it does nothing.
void interruption_point();

}  // namespace corvane
