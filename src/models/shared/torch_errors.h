#pragma once

// libtorch reports its own failures (an operation refusing a bundle tensor of the wrong shape,
// an index outside an embedding) as c10::Error, whose message carries a C++ backtrace. Models
// run their libtorch work through this wrapper so that callers get the model's own error type
// with libtorch's message alone. Its oneDNN kernels (the CPU LSTM among them, given tensors of
// mixed element types) throw their own library's exception instead, which becomes the model's
// error too.

#include <exception>
#include <utility>

#include <c10/util/Exception.h>

#include "core/error_notes.h"

namespace corvane {

// Whether `error` is an exception of libtorch's oneDNN backend.
bool is_tensor_backend_error(const std::exception& error);

template <typename Error, typename Body>
decltype(auto) with_torch_errors_as(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const c10::Error& error) {
    throw Error(error.what_without_backtrace());
  } catch (const std::exception& error) {
    if (!is_tensor_backend_error(error)) throw;
    throw_as<Error>(error);
  }
}

}  // namespace corvane
