#pragma once

// Byte-level byte-pair encoding (the GPT-2 and RoBERTa scheme). Text is split into chunks by a
// fixed pre-tokenizer (split_byte_level), each chunk's bytes become symbols of a 256-symbol
// byte alphabet, and adjacent symbols are merged by the rank of their pair in the merge list.
// Words and texts are cached.
//
// Thread safety: encode and tokenize may run on any number of threads at once; the cache is the
// only mutable state and guards itself.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/shared/string_id_map.h"
#include "models/shared/word_cache.h"
#include "models/shared/word_piece_encoding.h"

namespace corvane {

class ByteBPETokenizer {
 public:
  // The id of a token is its position in `vocabulary`; the rank of a merge its position in
  // `merges` (a repeated pair keeps its first rank). Throws SubwordError for an empty or
  // duplicated vocabulary, and for any token the tokenizer needs that the vocabulary lacks: the
  // unknown, CLS and SEP tokens, the symbol of every byte, and both sides and the concatenation
  // of every merge.
  ByteBPETokenizer(std::vector<std::string> vocabulary,
                   std::vector<std::pair<std::string, std::string>> merges,
                   std::string unknown_token, std::string cls_token, std::string sep_token,
                   bool add_prefix_space);
  ByteBPETokenizer(const ByteBPETokenizer&) = delete;
  ByteBPETokenizer& operator=(const ByteBPETokenizer&) = delete;

  // The ids of `words`, each encoded as a text of its own (so with add_prefix_space every word
  // gets its leading space), CLS and SEP around them when asked (word id -1). The empty word
  // yields no id and so no word id. Invalid UTF-8 throws SubwordError.
  WordPieceEncoding encode(const std::vector<std::string>& words, bool add_special_tokens) const;

  // The ids of a whole text, without special tokens. Invalid UTF-8 throws SubwordError.
  std::vector<std::int64_t> tokenize(std::string_view text) const;

  std::size_t vocabulary_size() const { return vocabulary_size_; }
  std::uint64_t cache_size() const { return cache_.size(); }

 private:
  struct Merge {
    std::uint32_t rank;
    std::int64_t merged_id;
  };

  // The ids of one text through the cache (keyed by the text), appended to out.
  void encode_text(std::string_view text, std::vector<std::int64_t>& out) const;
  std::vector<std::int64_t> encode_text_uncached(std::string_view text) const;
  // Merges the byte symbols of one chunk, lowest rank first, and appends the result to out.
  void bpe_chunk(std::string_view bytes, std::vector<std::int64_t>& out) const;
  // The merge passes over a short chunk: each pass rescans the whole sequence.
  void merge_by_rescanning(std::vector<std::int64_t>& ids) const;
  // The same passes over a long chunk, with the pairs kept in a heap: O(n log n) instead of
  // O(n^2) in the chunk's length, so one huge run of letters cannot stall the tokenizer.
  void merge_with_heap(std::vector<std::int64_t>& ids) const;
  const Merge* find_merge(std::int64_t left, std::int64_t right) const;
  std::int64_t required_token_id(const std::string& token) const;
  static std::uint64_t pair_key(std::int64_t left, std::int64_t right);

  StringIdMap vocabulary_;
  std::unordered_map<std::uint64_t, Merge> merges_;
  std::array<std::int64_t, 256> byte_ids_{};
  std::size_t vocabulary_size_ = 0;
  bool add_prefix_space_;
  std::int64_t unknown_id_ = 0;
  std::int64_t cls_id_ = 0;
  std::int64_t sep_id_ = 0;
  mutable WordCache cache_;
};

// The code point that stands for byte `byte` in the byte alphabet: bytes 33-126, 161-172 and
// 174-255 stand for themselves, the other 68 for U+0100 onwards in increasing byte order.
char32_t byte_symbol(unsigned char byte);

// The pre-tokenizer: the [begin, end) byte ranges of the chunks of `text`. Contractions ('s 't
// 're 've 'm 'll 'd, lower case only) are chunks of their own; otherwise a chunk is a run of one
// class (letters with marks, numbers, whitespace, anything else), and a single space before a
// non-whitespace run joins that run. A whitespace run stays whole. Throws SubwordError for
// invalid UTF-8.
std::vector<std::pair<std::size_t, std::size_t>> split_byte_level(std::string_view text);

void destroy_byte_bpe_tokenizer(ByteBPETokenizer* tokenizer);

struct ByteBPETokenizerDeleter {
  void operator()(ByteBPETokenizer* tokenizer) const { destroy_byte_bpe_tokenizer(tokenizer); }
};
using ByteBPETokenizerPtr = std::unique_ptr<ByteBPETokenizer, ByteBPETokenizerDeleter>;

// Builds a tokenizer on the heap from moved arguments (as the constructor).
ByteBPETokenizerPtr make_byte_bpe_tokenizer(std::vector<std::string> vocabulary,
                                            std::vector<std::pair<std::string, std::string>> merges,
                                            std::string unknown_token, std::string cls_token,
                                            std::string sep_token, bool add_prefix_space);

}  // namespace corvane
