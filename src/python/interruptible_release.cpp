#include "python/interruptible_release.h"

#include <chrono>
#include <exception>
#include <functional>
#include <utility>

namespace nb = nanobind;

namespace corvane::python {
namespace {

// Taking the lock back can wait up to the interpreter's switch interval (5 ms) while other
// Python threads run, so a call asks no more often than this; a pending Ctrl-C is still seen
// well within a second.
constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// The exception a signal handler raised during the call running on this thread, fetched while
// the lock was held and kept until the call's failure is translated.
struct PendingError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
thread_local PendingError pending;

// Runs without the lock, from inside the engine.
bool signal_handler_raised() {
  nb::gil_scoped_acquire lock;
  if (PyErr_CheckSignals() == 0) return false;
  Py_XDECREF(pending.type);
  Py_XDECREF(pending.value);
  Py_XDECREF(pending.traceback);
  PyErr_Fetch(&pending.type, &pending.value, &pending.traceback);
  return true;
}

// Only the main thread runs signal handlers; asking from any other thread would take the lock
// for nothing.
std::function<bool()> stop_check_of_this_thread() {
  if (_PyOS_IsMainThread()) return signal_handler_raised;
  return nullptr;
}

void restore_pending_error(const std::exception_ptr& thrown, void*) {
  try {
    std::rethrow_exception(thrown);
  } catch (const CallInterrupted&) {
    if (pending.type == nullptr) {
      PyErr_SetString(PyExc_SystemError, "a native call stopped without a pending exception");
      return;
    }
    PyErr_Restore(std::exchange(pending.type, nullptr), std::exchange(pending.value, nullptr),
                  std::exchange(pending.traceback, nullptr));
  }
}

}  // namespace

InterruptibleRelease::InterruptibleRelease()
    : scope_(stop_check_of_this_thread(), kSignalCheckInterval) {}

void register_interruption_translator() {
  nb::register_exception_translator(restore_pending_error, nullptr);
}

}  // namespace corvane::python
