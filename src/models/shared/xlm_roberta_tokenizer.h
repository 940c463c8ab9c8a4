#pragma once

// The unigram subword tokenizer of XLM-RoBERTa (a SentencePiece unigram model). Text is
// normalized through SentencePiece's precompiled character map, split at whitespace, each run
// gets the word-start mark U+2581, and each run is segmented into vocabulary pieces by a Viterbi
// search over the piece scores. Words and texts are cached.
//
// Thread safety: encode and tokenize may run on any number of threads at once; the cache is the
// only mutable state and guards itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/shared/string_id_map.h"
#include "models/shared/word_cache.h"
#include "models/shared/word_piece_encoding.h"

namespace corvane {

class XLMRobertaTokenizer {
 public:
  // `vocabulary` and `scores` are parallel (a piece's id is its position; a repeated piece keeps
  // its first id). `precompiled_charsmap` is SentencePiece's normalizer data: a 32-bit
  // little-endian byte count T, T bytes of double-array trie units, then NUL-terminated
  // replacement strings. Throws SubwordError for empty or unequal arrays, an unknown id outside
  // the vocabulary, a missing CLS or SEP token, or a malformed character map.
  XLMRobertaTokenizer(std::vector<std::string> vocabulary, std::vector<float> scores,
                      std::vector<std::uint8_t> precompiled_charsmap, std::int64_t unknown_id,
                      std::string cls_token, std::string sep_token);
  XLMRobertaTokenizer(const XLMRobertaTokenizer&) = delete;
  XLMRobertaTokenizer& operator=(const XLMRobertaTokenizer&) = delete;

  // The ids of `words`, each encoded on its own (so each starts with its own U+2581), CLS and
  // SEP around them when asked (word id -1). A word that is empty or whitespace only yields no
  // id and so no word id. Invalid UTF-8 throws SubwordError.
  WordPieceEncoding encode(const std::vector<std::string>& words, bool add_special_tokens) const;

  // The ids of a whole text, without special tokens. Invalid UTF-8 throws SubwordError.
  std::vector<std::int64_t> tokenize(std::string_view text) const;

  // The number of pieces given, repeated pieces counted.
  std::size_t vocabulary_size() const { return pieces_.size(); }
  std::uint64_t cache_size() const { return cache_.size(); }

  // The text after the character map, before splitting (exposed for tests and diagnostics).
  std::string normalize(std::string_view text) const;

 private:
  void encode_text(std::string_view text, std::vector<std::int64_t>& out) const;
  std::vector<std::int64_t> encode_text_uncached(std::string_view text) const;
  // Reads the trie units and the replacement blob.
  void load_charsmap(const std::vector<std::uint8_t>& data);
  // The replacement of the shortest prefix of `key` that the character map holds.
  std::optional<std::string_view> lookup_charsmap(std::string_view key) const;
  // The best-scoring segmentation of one run (U+2581 followed by the run), appended to out.
  void viterbi(std::string_view piece_text, std::vector<std::int64_t>& out) const;
  std::int64_t required_token_id(const std::string& token) const;

  std::vector<std::string> pieces_;
  std::vector<float> scores_;
  StringIdMap piece_ids_;
  std::vector<std::uint32_t> trie_;
  std::string blob_;
  std::uint64_t longest_piece_ = 0;
  std::int64_t unknown_id_;
  std::int64_t cls_id_ = 0;
  std::int64_t sep_id_ = 0;
  mutable WordCache cache_;
};

void destroy_xlm_roberta_tokenizer(XLMRobertaTokenizer* tokenizer);

struct XLMRobertaTokenizerDeleter {
  void operator()(XLMRobertaTokenizer* tokenizer) const { destroy_xlm_roberta_tokenizer(tokenizer); }
};
using XLMRobertaTokenizerPtr = std::unique_ptr<XLMRobertaTokenizer, XLMRobertaTokenizerDeleter>;

// Builds a tokenizer on the heap from moved arguments (as the constructor).
XLMRobertaTokenizerPtr make_xlm_roberta_tokenizer(std::vector<std::string> vocabulary,
                                                  std::vector<float> scores,
                                                  std::vector<std::uint8_t> precompiled_charsmap,
                                                  std::int64_t unknown_id, std::string cls_token,
                                                  std::string sep_token);

}  // namespace corvane
