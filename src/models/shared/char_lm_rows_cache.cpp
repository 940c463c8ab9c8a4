#include "models/shared/char_lm_rows_cache.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace corvane {
namespace {

// The default budget: the rows (hidden 1024) and final states of about 120,000 words. Rows are
// only left while a later model of the same weights lives, and it takes them soon after.
constexpr std::size_t kDefaultCapacity = std::size_t{512} << 20;

std::size_t bytes_of(const at::Tensor& tensor) {
  return tensor.defined() ? tensor.numel() * tensor.element_size() : 0;
}

at::Tensor owned(const at::Tensor& tensor) { return tensor.defined() ? tensor.clone() : tensor; }

// Stored rows own their memory: a caller's tensor may be a view of a larger one.
CachedLanguageModelRows copy_of(const CachedLanguageModelRows& entry) {
  return {owned(entry.rows), owned(entry.h), owned(entry.c)};
}

class RowCache {
 public:
  void set_capacity(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    capacity_ = bytes;
    evict();
  }

  std::size_t hits() const { return hits_.load(); }

  void add_user(const std::string& identity, RowUse use) {
    std::lock_guard lock(mutex_);
    ++users_[{identity, use}];
  }

  void remove_user(const std::string& identity, RowUse use) {
    std::lock_guard lock(mutex_);
    const auto found = users_.find({identity, use});
    if (found != users_.end() && --found->second == 0) users_.erase(found);
  }

  std::size_t users(const std::string& identity, RowUse use) {
    std::lock_guard lock(mutex_);
    const auto found = users_.find({identity, use});
    return found == users_.end() ? 0 : found->second;
  }

  std::size_t capacity() {
    std::lock_guard lock(mutex_);
    return capacity_;
  }

  std::optional<CachedLanguageModelRows> take(const std::string& key, const void* taker) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.owner == taker) return std::nullopt;
    ++hits_;
    if (--found->second.takes > 0) return found->second.rows;
    CachedLanguageModelRows rows = std::move(found->second.rows);
    used_ -= found->second.size;
    entries_.erase(found);
    // Its key stays in the queue until the queue is compacted.
    compact();
    return rows;
  }

  void store(const std::string& key, const CachedLanguageModelRows& rows, std::size_t takes,
             const void* owner) {
    if (takes == 0) return;
    const std::size_t size =
        key.size() + bytes_of(rows.rows) + bytes_of(rows.h) + bytes_of(rows.c);
    std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(key); found != entries_.end()) {
      found->second.takes += takes;
      return;
    }
    if (size > capacity_) return;
    // A key taken earlier may still wait in the queue; the stale copy goes first.
    compact();
    entries_.emplace(key, Entry{copy_of(rows), size, takes, owner});
    order_.push_back(key);
    used_ += size;
    evict();
  }

  void drop_left_by(const void* owner) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& item) {
      if (item.second.owner != owner) return false;
      used_ -= item.second.size;
      return true;
    });
    compact();
  }

 private:
  struct Entry {
    CachedLanguageModelRows rows;
    std::size_t size = 0;
    std::size_t takes = 0;  // left before the entry goes
    const void* owner = nullptr;
  };

  void compact() {
    if (order_.size() > 2 * entries_.size() + 64)
      std::erase_if(order_, [&](const std::string& k) { return !entries_.contains(k); });
  }

  void evict() {
    while (used_ > capacity_ && !order_.empty()) {
      const auto found = entries_.find(order_.front());
      order_.pop_front();
      if (found == entries_.end()) continue;  // taken already
      used_ -= found->second.size;
      entries_.erase(found);
    }
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;  // oldest first
  std::map<std::pair<std::string, RowUse>, std::size_t> users_;  // live models by identity
  std::size_t used_ = 0;
  std::size_t capacity_ = kDefaultCapacity;
  std::atomic<std::size_t> hits_ = 0;
};

RowCache& cache() {
  static RowCache instance;
  return instance;
}

}  // namespace

void add_charlm_row_user(const std::string& model_identity, RowUse use) {
  cache().add_user(model_identity, use);
}

void remove_charlm_row_user(const std::string& model_identity, RowUse use) {
  cache().remove_user(model_identity, use);
}

std::size_t charlm_row_users(const std::string& model_identity, RowUse use) {
  return cache().users(model_identity, use);
}

void set_charlm_row_cache_capacity(std::size_t bytes) { cache().set_capacity(bytes); }

std::size_t charlm_row_cache_capacity() { return cache().capacity(); }

std::size_t charlm_row_cache_hits() { return cache().hits(); }

std::string charlm_row_key(const std::string& model_identity,
                           const std::vector<std::string>& words) {
  // Each word with its length in front: no two lists share a key.
  std::string key = model_identity;
  for (const std::string& word : words) {
    key += std::to_string(word.size());
    key += ':';
    key += word;
  }
  return key;
}

std::optional<CachedLanguageModelRows> take_charlm_rows(const std::string& key,
                                                        const void* taker) {
  return cache().take(key, taker);
}

void drop_charlm_rows_left_by(const void* owner) { cache().drop_left_by(owner); }

void store_charlm_rows(const std::string& key, const CachedLanguageModelRows& entry,
                       std::size_t takes, const void* owner) {
  cache().store(key, entry, takes, owner);
}

}  // namespace corvane
