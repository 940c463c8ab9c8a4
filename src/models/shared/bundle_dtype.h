#pragma once

// The element type of a zero-copy view over a bundle tensor. Kept apart from the asset readers
// so that only the code that builds tensors sees libtorch's scalar types.

#include <optional>
#include <string>
#include <string_view>

#include <c10/core/ScalarType.h>

namespace corvane {

// The libtorch element type of a bundle dtype, or none for a dtype that a view cannot have
// (uint16, uint32, uint64, complex64, complex128 and every unknown name).
std::optional<c10::ScalarType> find_bundle_dtype_scalar_type(std::string_view dtype) noexcept;

// The same, throwing the asking component's error type (CharLMModelError, a plan's own error)
// with "ATen view does not support bundle dtype: <dtype>" when there is none.
template <typename Error>
c10::ScalarType bundle_dtype_scalar_type(std::string_view dtype) {
  if (const auto type = find_bundle_dtype_scalar_type(dtype)) return *type;
  throw Error("ATen view does not support bundle dtype: " + std::string(dtype));
}

}  // namespace corvane
