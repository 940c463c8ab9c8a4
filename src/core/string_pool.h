#pragma once

// The interned strings of one document. Columns store 32-bit identifiers into the pool, so a tag,
// relation or whitespace string that occurs on many words is stored once per document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using PoolId = std::uint32_t;

// The identifier that means "absent" in every string column; never assigned to a string.
inline constexpr PoolId kAbsentString = 0xFFFFFFFFu;

class StringPool {
 public:
  static constexpr std::uint64_t kMaxEntries = 0xFFFFFFFFu;

  // Interns the empty string as identifier 0. `max_entries` exists so that the full-pool error
  // can be tested without four billion strings.
  explicit StringPool(std::uint64_t max_entries = kMaxEntries);

  // The identifier of an equal string, interning it when new. Throws std::overflow_error
  // "the document string pool is full" (changing nothing) when no identifier is left.
  PoolId intern(std::string_view text);
  // Absent gives kAbsentString without touching the pool.
  PoolId intern_optional(const std::optional<std::string>& text);
  std::vector<PoolId> intern_all(const std::vector<std::string>& texts);

  // The string of a required column. Throws std::out_of_range "invalid string pool identifier"
  // for kAbsentString or an identifier that is not in the pool.
  const std::string& at(PoolId id) const;
  // The string of an optional column: kAbsentString reads as absent.
  std::optional<std::string> get(PoolId id) const;
  std::vector<std::string> get_list(const std::vector<PoolId>& ids) const;

  std::uint64_t size() const { return entries_.size(); }

 private:
  void grow();

  // One slot of the lookup table: an identifier and the low 32 bits of its string's hash, so
  // that probing rejects most other strings, and growing rehashes, without reading them.
  struct Slot {
    PoolId id = kAbsentString;
    std::uint32_t hash = 0;
  };

  std::vector<std::string> entries_;
  // Open addressing with linear probing. The strings live only in entries_, so each is stored
  // once.
  std::vector<Slot> slots_;
  std::uint64_t max_entries_;
};

}  // namespace corvane
