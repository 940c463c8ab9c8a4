#pragma once

// libtorch reports its own failures (an operation refusing a bundle tensor of the wrong shape,
// an index outside an embedding) as c10::Error, whose message carries a C++ backtrace. Models
// run their libtorch work through this wrapper so that callers get the model's own error type
// with libtorch's message alone.

#include <utility>

#include <c10/util/Exception.h>

namespace corvane {

template <typename Error, typename Body>
decltype(auto) with_torch_errors_as(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const c10::Error& error) {
    throw Error(error.what_without_backtrace());
  }
}

}  // namespace corvane
