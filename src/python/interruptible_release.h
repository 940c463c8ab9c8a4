#pragma once

// The guard of the native calls that release the interpreter lock and may run long: the
// processing calls of pipelines and processors and the models' batched methods. While such a
// call runs on the thread that runs Python's signal handlers, the engine's document and batch
// boundaries take the lock back at most every few tens of milliseconds to let pending handlers
// run; when one raises (Ctrl-C's KeyboardInterrupt, or whatever a handler of the program's own
// raises), the call stops at that boundary and the exception the handler raised is the call's
// failure. Between those moments the lock stays released, so the native work never waits for it
// and other Python threads keep running.

#include <nanobind/nanobind.h>

#include "core/call_interruption.h"

namespace corvane::python {

class InterruptibleRelease {
 public:
  InterruptibleRelease();

 private:
  // Declared first: installed while the lock is still held, removed after it is taken back.
  InterruptionScope scope_;
  nanobind::gil_scoped_release release_;
};

// Makes a call stopped at a boundary raise the exception that stopped it; run once by the
// module body.
void register_interruption_translator();

}  // namespace corvane::python
