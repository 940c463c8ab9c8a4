#pragma once

#include <string_view>

namespace corvane {

// The version of the native engine; the Python module reports it as __version__ and through
// native_version().
inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace corvane
