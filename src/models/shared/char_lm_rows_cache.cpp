#include "models/shared/char_lm_rows_cache.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace corvane {
namespace {

// The default budget: the backward rows (hidden 1024) and final states of about 120,000 words.
// Rows are only left while a parser of the same model lives, and it takes them soon after.
constexpr std::size_t kDefaultCapacity = std::size_t{512} << 20;

std::size_t bytes_of(const at::Tensor& tensor) {
  return tensor.defined() ? tensor.numel() * tensor.element_size() : 0;
}

// Stored rows own their memory: a caller's tensor may be a view of a larger one.
CachedLanguageModelRows copy_of(const CachedLanguageModelRows& entry) {
  return {entry.rows.clone(), entry.h.clone(), entry.c.clone()};
}

class RowCache {
 public:
  void set_capacity(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    capacity_ = bytes;
    evict();
  }

  std::size_t hits() const { return hits_.load(); }

  void add_taker(const std::string& identity) {
    std::lock_guard lock(mutex_);
    ++takers_[identity];
  }

  void remove_taker(const std::string& identity) {
    std::lock_guard lock(mutex_);
    const auto found = takers_.find(identity);
    if (found != takers_.end() && --found->second == 0) takers_.erase(found);
  }

  bool has_taker(const std::string& identity) {
    std::lock_guard lock(mutex_);
    return takers_.contains(identity);
  }

  std::size_t capacity() {
    std::lock_guard lock(mutex_);
    return capacity_;
  }

  std::optional<CachedLanguageModelRows> take(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    ++hits_;
    CachedLanguageModelRows rows = std::move(found->second.rows);
    used_ -= found->second.size;
    entries_.erase(found);
    // Its key stays in the queue until the queue is compacted.
    if (order_.size() > 2 * entries_.size() + 64)
      std::erase_if(order_, [&](const std::string& k) { return !entries_.contains(k); });
    return rows;
  }

  void store(const std::string& key, const CachedLanguageModelRows& rows) {
    const std::size_t size =
        key.size() + bytes_of(rows.rows) + bytes_of(rows.h) + bytes_of(rows.c);
    std::lock_guard lock(mutex_);
    if (size > capacity_ || entries_.contains(key)) return;
    // A key taken earlier may still wait in the queue; the stale copy goes first.
    if (order_.size() > 2 * entries_.size() + 64)
      std::erase_if(order_, [&](const std::string& k) { return !entries_.contains(k); });
    entries_.emplace(key, Entry{copy_of(rows), size});
    order_.push_back(key);
    used_ += size;
    evict();
  }

 private:
  struct Entry {
    CachedLanguageModelRows rows;
    std::size_t size = 0;
  };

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
  std::unordered_map<std::string, std::size_t> takers_;  // live takers by model identity
  std::size_t used_ = 0;
  std::size_t capacity_ = kDefaultCapacity;
  std::atomic<std::size_t> hits_ = 0;
};

RowCache& cache() {
  static RowCache instance;
  return instance;
}

}  // namespace

void add_charlm_row_taker(const std::string& model_identity) { cache().add_taker(model_identity); }

void remove_charlm_row_taker(const std::string& model_identity) {
  cache().remove_taker(model_identity);
}

bool has_charlm_row_taker(const std::string& model_identity) {
  return cache().has_taker(model_identity);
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

std::optional<CachedLanguageModelRows> take_charlm_rows(const std::string& key) {
  return cache().take(key);
}

void store_charlm_rows(const std::string& key, const CachedLanguageModelRows& entry) {
  cache().store(key, entry);
}

}  // namespace corvane
