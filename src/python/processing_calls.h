#pragma once

// The processing calls of Pipeline and Processor, one variant per argument kind (a text or a
// document, a list of texts or of documents). They are registered with the interpreter lock
// released around them: their arguments arrive as native values converted beforehand (strings
// copied out of Python, documents as handles sharing their storage), they touch no Python object,
// and their results are converted after the lock is taken back. The same guard serves the
// models' methods that release the lock; a pending Python signal stops any of them at the
// engine's next document or batch boundary (interruptible_release.h).

#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "python/interruptible_release.h"

namespace corvane::python {

using ReleasesLock = nanobind::call_guard<InterruptibleRelease>;

template <typename Runner, typename Input>
auto process_one(const Runner& runner, Input input) {
  return runner.process(std::move(input));
}

template <typename Runner, typename Input>
auto process_list(const Runner& runner, std::vector<Input> inputs) {
  return runner.bulk_process(std::move(inputs));
}

}  // namespace corvane::python
