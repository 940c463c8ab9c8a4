/*
 * Interns the strings of one document into entries_, where a string's PoolId is its index, and
 * finds existing ones through slots_, an open-addressed table of (identifier, hash) pairs probed
 * linearly. The table's size stays a power of two, starting at 16 and doubling, so masking with
 * size minus one picks the home slot. The constructor registers the empty string as identifier 0;
 * every later string gets the next index.
 */
#include "core/string_pool.h"

#include <functional>
#include <stdexcept>

namespace corvane {

namespace {

std::uint32_t hash_of(std::string_view text) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(text));
}

[[noreturn]] void throw_invalid_identifier() {
  throw std::out_of_range("invalid string pool identifier");
}

}  // namespace

StringPool::StringPool(std::uint64_t max_entries)
    : slots_(16), max_entries_(max_entries < kMaxEntries ? max_entries : kMaxEntries) {
  entries_.emplace_back();
  const std::uint32_t hash = hash_of({});
  // With 16 slots the mask is 15, so the empty string's slot is its hash's low four bits.
  slots_[hash & (slots_.size() - 1)] = {0, hash};
}

PoolId StringPool::intern(std::string_view text) {
  if (text.empty()) return 0;
  const std::uint32_t hash = hash_of(text);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  // The load is kept at most one half, so an empty slot always exists and the probe ends.
  while (slots_[slot].id != kAbsentString) {
    // Comparing the stored hash first skips most string comparisons.
    if (slots_[slot].hash == hash && entries_[slots_[slot].id] == text) return slots_[slot].id;
    slot = (slot + 1) & mask;
  }
  // Checked before anything changes, so a full pool is left untouched; since max_entries_ is at
  // most 0xFFFFFFFF, an assigned identifier never reaches kAbsentString.
  if (entries_.size() >= max_entries_)
    throw std::overflow_error("the document string pool is full");
  const auto id = static_cast<PoolId>(entries_.size());
  entries_.emplace_back(text);
  slots_[slot] = {id, hash};
  // Keep the load at most one half so that probes stay short.
  if (entries_.size() * 2 > slots_.size()) grow();
  return id;
}

void StringPool::grow() {
  std::vector<Slot> bigger(slots_.size() * 2);
  const std::size_t mask = bigger.size() - 1;
  for (const Slot& used : slots_) {
    if (used.id == kAbsentString) continue;
    // Rehashing reuses the stored hash, so no string is read.
    std::size_t slot = used.hash & mask;
    while (bigger[slot].id != kAbsentString) slot = (slot + 1) & mask;
    bigger[slot] = used;
  }
  slots_.swap(bigger);
}

PoolId StringPool::intern_optional(const std::optional<std::string>& text) {
  return text ? intern(*text) : kAbsentString;
}

std::vector<PoolId> StringPool::intern_all(const std::vector<std::string>& texts) {
  std::vector<PoolId> ids;
  ids.reserve(texts.size());
  for (const auto& text : texts) ids.push_back(intern(text));
  return ids;
}

const std::string& StringPool::at(PoolId id) const {
  if (id == kAbsentString || id >= entries_.size()) throw_invalid_identifier();
  return entries_[id];
}

std::optional<std::string> StringPool::get(PoolId id) const {
  if (id == kAbsentString) return std::nullopt;
  return at(id);
}

std::vector<std::string> StringPool::get_list(const std::vector<PoolId>& ids) const {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (PoolId id : ids) texts.push_back(at(id));
  return texts;
}

}  // namespace corvane
