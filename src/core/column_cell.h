#pragma once

// Checked reads of document columns. Handles are validated when they are made, but a rebuild in
// place or the removal of added empty words can later shrink the columns under them; every read
// therefore checks its index against the column it reads and fails with the handle's own error.

#include <cstdint>
#include <stdexcept>

namespace corvane::detail {

inline constexpr const char* kInvalidSentenceView = "invalid sentence view";
inline constexpr const char* kInvalidTokenView = "invalid token view";
inline constexpr const char* kInvalidWordView = "invalid word view";
inline constexpr const char* kInvalidSpanView = "invalid span view";

template <typename Column>
decltype(auto) cell(Column& column, std::uint64_t index, const char* invalid_view) {
  if (index >= column.size()) throw std::out_of_range(invalid_view);
  return column[index];
}

}  // namespace corvane::detail
