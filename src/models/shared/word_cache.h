#pragma once

// The per-tokenizer cache of subword ids by word (or by text): 8192 slots allocated up front, the
// slot of a key being its 64-bit FNV-1a hash masked with 8191. A slot holds one key; a new key
// that lands in a filled slot replaces it. Entries are never removed, and the filled-slot count
// never decreases. Lookups take the shared lock and filling takes the exclusive lock, so any
// number of threads may use one cache; the ids themselves are computed by the caller outside
// any lock.

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class WordCache {
 public:
  static constexpr std::size_t kSlotCount = 8192;

  WordCache();
  WordCache(const WordCache&) = delete;
  WordCache& operator=(const WordCache&) = delete;

  // When the slot of `key` holds `key`, appends its ids to `out` and returns true.
  bool append_cached(std::string_view key, std::vector<std::int64_t>& out) const;

  // Stores `ids` for `key` in its slot, replacing whatever the slot held.
  void store(std::string_view key, const std::vector<std::int64_t>& ids);

  // The number of filled slots (at most kSlotCount), read under the shared lock.
  std::uint64_t size() const;

  static std::size_t slot_of(std::string_view key);

 private:
  struct Slot {
    std::string key;
    std::vector<std::int64_t> ids;
    bool filled = false;
  };

  mutable std::shared_mutex mutex_;
  std::vector<Slot> slots_;
  std::uint64_t filled_ = 0;
};

// The cache protocol shared by the three tokenizers: the cached ids of `key` appended to `out`,
// or ids computed by compute(key) (without any lock held), stored, then appended. Nothing is
// stored when compute throws.
template <typename Compute>
void append_through_cache(WordCache& cache, std::string_view key, std::vector<std::int64_t>& out,
                          Compute&& compute) {
  if (cache.append_cached(key, out)) return;
  const std::vector<std::int64_t> ids = compute(key);
  cache.store(key, ids);
  out.insert(out.end(), ids.begin(), ids.end());
}

}  // namespace corvane
