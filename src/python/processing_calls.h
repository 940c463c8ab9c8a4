#pragma once

// The processing calls of Pipeline and Processor, one variant per argument kind (a text or a
// document, a list of texts or of documents). They are registered with the interpreter lock
// released around them: their arguments arrive as native values converted beforehand (strings
// copied out of Python, documents as handles sharing their storage), they touch no Python object,
// and their results are converted after the lock is taken back.

#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

namespace corvane::python {

using ReleasesLock = nanobind::call_guard<nanobind::gil_scoped_release>;

template <typename Runner, typename Input>
auto process_one(const Runner& runner, Input input) {
  return runner.process(std::move(input));
}

template <typename Runner, typename Input>
auto process_list(const Runner& runner, std::vector<Input> inputs) {
  return runner.bulk_process(std::move(inputs));
}

}  // namespace corvane::python
