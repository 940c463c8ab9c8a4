#pragma once

// Rows of character language models, handed from one model of a pipeline to the next. The
// tagger, the parser, the recognizer, the sentiment classifier and the constituency parser of
// a pipeline usually carry the same language models, and most of them read the same word lists
// (a sentence's words, or its tokens, which are the words where no token splits): the first of
// them to compute a list's rows leaves them here, and the others take them instead of
// computing them again. The parser reads the words after a line feed: a backward model reads
// the sentence right to left, so its rows of the words are the others' rows exactly, and its
// row of the line feed is two more steps from the state the others' pass ended in, which the
// entry keeps. (A forward model reads the line feed first, so its rows of the words differ.)
//
// Models announce for as long as they live how they read (readers of whole lists, or the
// parser, which continues a backward model's lists); an entry is left only while another model
// of the same weights will read it, and stays until as many takes as there were such models
// when it was left, or until the model that left it starts its next call: by then a pipeline
// has run every later model over the rows, and a list none of them read (a recognizer reads a
// sentence's tokens, which differ from its words where a token splits) would only take room.
// The shared kernel computes a list's rows the same, bit for bit, whatever lists it runs with,
// so a taken entry holds what the taker would compute.
//
// Entries are keyed by the model's identity (a digest of its weights, vocabulary and settings,
// so two bundles holding the same model share entries and a different model never sees them)
// and by the exact word list, so a rewritten sentence never reuses stale rows. The cache is
// process-wide, bounded by a byte budget (oldest entries go first, so rows that no later model
// takes do not pile up) and thread-safe; its tensors are never written after they are stored.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

struct CachedLanguageModelRows {
  at::Tensor rows;  // [words, hidden]
  at::Tensor h;     // [layers, 1, hidden], the state after the list's last step (backward)
  at::Tensor c;
};

// How a model reads shared rows.
enum class RowUse {
  kRead,      // takes the rows of its own word lists, and leaves those it computes
  kContinue,  // takes the rows of the words after its lists' leading line feed
};

// Announces a live model of `model_identity` that uses shared rows so; removed when it goes.
void add_charlm_row_user(const std::string& model_identity, RowUse use);
void remove_charlm_row_user(const std::string& model_identity, RowUse use);
// How many live models of that identity read whole lists, and how many continue them.
std::size_t charlm_row_users(const std::string& model_identity, RowUse use);

// The byte budget of the cache; 0 turns reuse off (and drops every entry).
void set_charlm_row_cache_capacity(std::size_t bytes);
std::size_t charlm_row_cache_capacity();

// How many entries were taken since the process started.
std::size_t charlm_row_cache_hits();

// The cache key of a model's rows of `words`.
std::string charlm_row_key(const std::string& model_identity, const std::vector<std::string>& words);

// The entry stored under `key`, or nothing; the entry goes with its last take. `taker` never
// takes an entry it left itself (those are meant for the others: a list it reads twice is
// computed twice, and the others find one take more).
std::optional<CachedLanguageModelRows> take_charlm_rows(const std::string& key,
                                                        const void* taker);

// Drops every entry `owner` left that is still there.
void drop_charlm_rows_left_by(const void* owner);

// Stores an entry (a copy) for `takes` takes, left by `owner`, unless reuse is off or the
// entry alone exceeds the budget; an entry already stored under `key` (the same rows) gains
// `takes` more.
void store_charlm_rows(const std::string& key, const CachedLanguageModelRows& entry,
                       std::size_t takes, const void* owner);

}  // namespace corvane
