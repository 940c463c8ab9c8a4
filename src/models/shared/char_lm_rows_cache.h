#pragma once

// Rows of a backward character language model, handed from the tagger to the parser. The tagger
// and the parser of a pipeline usually carry the same language models, and the parser's word
// list for a sentence is the tagger's with a line feed in front. A backward model reads the
// sentence right to left, so the parser's rows of the words are the tagger's rows exactly, and
// its row of the line feed is two more steps from the state the tagger's pass ended in. (A
// forward model reads the line feed first, so its rows of the words differ and are never
// shared.) The tagger leaves its rows here; the parser takes them, and a taken entry is gone.
//
// Entries are keyed by the model's identity (a digest of its weights, vocabulary and settings,
// so two bundles holding the same model share entries and a different model never sees them)
// and by the exact word list, so a rewritten sentence never reuses stale rows. The cache is
// process-wide, bounded by a byte budget (oldest entries go first, so rows left by a tagger that
// no parser follows do not pile up) and thread-safe; its tensors are never written after they
// are stored.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

struct CachedLanguageModelRows {
  at::Tensor rows;  // [words, hidden]
  at::Tensor h;     // [layers, 1, hidden], the state after the list's last step
  at::Tensor c;
};

// Models that take rows announce themselves for as long as they live; rows are left only for a
// model identity that has a live taker, so a tagger without a parser keeps nothing.
void add_charlm_row_taker(const std::string& model_identity);
void remove_charlm_row_taker(const std::string& model_identity);
bool has_charlm_row_taker(const std::string& model_identity);

// The byte budget of the cache; 0 turns reuse off (and drops every entry).
void set_charlm_row_cache_capacity(std::size_t bytes);
std::size_t charlm_row_cache_capacity();

// How many entries were taken since the process started.
std::size_t charlm_row_cache_hits();

// The cache key of a model's rows of `words`.
std::string charlm_row_key(const std::string& model_identity, const std::vector<std::string>& words);

// The entry stored under `key`, removed from the cache; or nothing.
std::optional<CachedLanguageModelRows> take_charlm_rows(const std::string& key);

// Stores an entry (a copy) unless reuse is off or the entry alone exceeds the budget.
void store_charlm_rows(const std::string& key, const CachedLanguageModelRows& entry);

}  // namespace corvane
