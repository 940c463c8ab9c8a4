#pragma once

// WordPiece tokenization (the BERT scheme) of lists of words into subword ids. Per word: optional
// lower-casing and accent stripping, removal of control characters, splitting at whitespace,
// punctuation and CJK ideographs, then greedy longest-match against the vocabulary with a
// continuing-subword prefix on every piece but the first of a split. Words are cached.
//
// Thread safety: encode may run on any number of threads at once; the word cache is the only
// mutable state and guards itself.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/shared/string_id_map.h"
#include "models/shared/word_cache.h"
#include "models/shared/word_piece_encoding.h"

namespace corvane {

class WordPieceTokenizer {
 public:
  // The id of a token is its position in `vocabulary`. Throws WordPieceError for an empty
  // vocabulary, a zero max_input_characters_per_word, a duplicate token, or a missing unknown,
  // CLS or SEP token (checked in this order).
  WordPieceTokenizer(std::vector<std::string> vocabulary, bool lowercase, bool strip_accents,
                     std::string unknown_token, std::string cls_token, std::string sep_token,
                     std::string continuing_subword_prefix,
                     std::uint64_t max_input_characters_per_word);
  WordPieceTokenizer(const WordPieceTokenizer&) = delete;
  WordPieceTokenizer& operator=(const WordPieceTokenizer&) = delete;

  // The subword ids of `words`, each word encoded on its own: every word yields at least one id
  // (an empty or blank word the id of "-", else the unknown id), and word_ids names the word of
  // each id. With add_special_tokens, CLS comes first and SEP last, both with word id -1.
  // Invalid UTF-8 in a word throws WordPieceError, or std::invalid_argument when lower-casing a
  // word with non-ASCII bytes finds it first; the message is "invalid UTF-8 sequence at byte
  // offset <n>" either way.
  WordPieceEncoding encode(const std::vector<std::string>& words, bool add_special_tokens) const;

  std::size_t vocabulary_size() const { return vocabulary_.size(); }
  // The number of filled word-cache slots.
  std::uint64_t cache_size() const { return cache_.size(); }

 private:
  // The ids of one word, through the cache (keyed by the word exactly as given), appended to out.
  void encode_word(std::string_view word, std::vector<std::int64_t>& out) const;
  std::vector<std::int64_t> encode_word_uncached(std::string_view word) const;
  // Lower-casing (full Unicode mapping for non-ASCII words), strict decoding, accent stripping.
  std::vector<char32_t> normalize_word(std::string_view word) const;
  // Drops NUL, U+FFFD and control characters (all but TAB, LF, CR), splits at whitespace, and
  // makes every punctuation character and CJK ideograph a piece of its own. Leaves only the
  // kept code points in `code_points` and returns the [begin, end) bounds of each (never empty)
  // piece within them.
  static std::vector<std::pair<std::size_t, std::size_t>> split_basic(std::vector<char32_t>& code_points);
  std::int64_t required_token_id(const std::string& token) const;

  StringIdMap vocabulary_;
  bool lowercase_;
  bool strip_accents_;
  std::string continuing_subword_prefix_;
  std::uint64_t max_input_characters_per_word_;
  std::int64_t unknown_id_;
  std::int64_t cls_id_;
  std::int64_t sep_id_;
  mutable WordCache cache_;
};

// A copy of `text` with A-Z mapped to a-z and every other byte unchanged.
std::string ascii_lower(std::string_view text);

void destroy_word_piece_tokenizer(WordPieceTokenizer* tokenizer);

struct WordPieceTokenizerDeleter {
  void operator()(WordPieceTokenizer* tokenizer) const { destroy_word_piece_tokenizer(tokenizer); }
};
using WordPieceTokenizerPtr = std::unique_ptr<WordPieceTokenizer, WordPieceTokenizerDeleter>;

// Builds a tokenizer on the heap from moved arguments (as the constructor).
WordPieceTokenizerPtr make_word_piece_tokenizer(std::vector<std::string> vocabulary, bool lowercase,
                                                bool strip_accents, std::string unknown_token,
                                                std::string cls_token, std::string sep_token,
                                                std::string continuing_subword_prefix,
                                                std::uint64_t max_input_characters_per_word);

}  // namespace corvane
