/*
 * Maps a bundle dtype name to its libtorch scalar type with a linear search of a fixed ten-entry
 * table, matching names exactly. Any name not in the table, such as uint16, gives nullopt rather
 * than an exception.
 */
#include "models/shared/bundle_dtype.h"

namespace corvane {

std::optional<c10::ScalarType> find_bundle_dtype_scalar_type(std::string_view dtype) noexcept {
  struct Entry {
    std::string_view name;
    c10::ScalarType type;
  };
  static constexpr Entry kTypes[] = {
      {"uint8", c10::ScalarType::Byte},     {"int8", c10::ScalarType::Char},
      {"int16", c10::ScalarType::Short},    {"int32", c10::ScalarType::Int},
      {"int64", c10::ScalarType::Long},     {"float16", c10::ScalarType::Half},
      {"float32", c10::ScalarType::Float},  {"float64", c10::ScalarType::Double},
      {"bool", c10::ScalarType::Bool},      {"bfloat16", c10::ScalarType::BFloat16},
  };
  for (const Entry& entry : kTypes)
    if (entry.name == dtype) return entry.type;
  return std::nullopt;
}

}  // namespace corvane
