#pragma once

// The vocabulary map of the subword tokenizers and the model assets: unit or token bytes to id,
// looked up by string_view so that candidates need not be copied into a std::string first.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane {

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

using StringIdMap = std::unordered_map<std::string, std::int64_t, TransparentStringHash, std::equal_to<>>;

}  // namespace corvane
