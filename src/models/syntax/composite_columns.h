#pragma once

// The columns of a composite language-specific tag vocabulary are stored as an object whose keys
// number them ("0", "1", ...). Keys are read the way the C library's unsigned conversion reads
// them, and the numbers must run 0, 1, ... without gaps, whatever the byte order of the keys
// (the key "10" sorts before "2" as text but is column 10).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// The number a column key names: optional leading white space, an optional sign, one or more
// decimal digits and nothing after them, within 64 bits (a minus sign negates modulo 2^64);
// nothing when the key is not such a number.
std::optional<std::uint64_t> parse_column_key(std::string_view key);

// The columns in the order of their numbers. Throws Error "composite XPOS component keys must be
// contiguous" unless the numbers are exactly 0 .. count - 1.
template <typename Error, typename Column>
std::vector<Column> order_columns(std::vector<std::pair<std::uint64_t, Column>> numbered) {
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Column> columns;
  columns.reserve(numbered.size());
  for (std::size_t i = 0; i < numbered.size(); ++i) {
    if (numbered[i].first != i) throw Error("composite XPOS component keys must be contiguous");
    columns.push_back(std::move(numbered[i].second));
  }
  return columns;
}

}  // namespace corvane
