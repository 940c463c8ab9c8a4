/*
 * Backs the cache with a fixed array of slots, guarded by one reader-writer lock; every lookup and
 * store goes to the slot chosen by slot_of.
 */
#include "models/shared/word_cache.h"

#include <mutex>

namespace corvane {

// The kSlotCount slots are built here and slots_ is never resized, so taking a slot reference
// before locking stays valid.
WordCache::WordCache() : slots_(kSlotCount) {}

std::size_t WordCache::slot_of(std::string_view key) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a offset basis
  for (const char byte : key) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ull;  // FNV prime
  }
  // Masking gives the hash modulo kSlotCount only because kSlotCount is a power of two.
  return static_cast<std::size_t>(hash & (kSlotCount - 1));
}

bool WordCache::append_cached(std::string_view key, std::vector<std::int64_t>& out) const {
  const Slot& slot = slots_[slot_of(key)];
  std::shared_lock lock(mutex_);
  if (!slot.filled || slot.key != key) return false;
  out.insert(out.end(), slot.ids.begin(), slot.ids.end());
  return true;
}

void WordCache::store(std::string_view key, const std::vector<std::int64_t>& ids) {
  Slot& slot = slots_[slot_of(key)];
  std::unique_lock lock(mutex_);
  // filled_ counts slots, not stores: overwriting a filled slot with another key leaves the count
  // unchanged.
  if (!slot.filled) ++filled_;
  slot.key.assign(key);
  slot.ids = ids;
  slot.filled = true;
}

std::uint64_t WordCache::size() const {
  std::shared_lock lock(mutex_);
  return filled_;
}

}  // namespace corvane
