#pragma once

// Sets of code points stored as sorted arrays of inclusive ranges that neither touch nor
// overlap; the Unicode tables of the case helpers and of the subword tokenizers use this form.

#include <algorithm>
#include <span>

namespace corvane {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Membership by one binary search: the last range whose first code point is not greater than
// `code_point` holds it exactly when that range does not end before it.
inline bool in_code_point_ranges(std::span<const CodePointRange> ranges, char32_t code_point) {
  const auto after = std::upper_bound(
      ranges.begin(), ranges.end(), code_point,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != ranges.begin() && code_point <= std::prev(after)->last;
}

}  // namespace corvane
