/*
 * Maps each word to WordPiece ids. encode hands the words to encode_word_list, and encode_word
 * looks each one up in the cache. On a miss, encode_word_uncached normalizes the word, splits it
 * with split_basic and matches each piece greedily, longest first, against the vocabulary. The
 * vocabulary and the special ids do not change after construction; only the cache changes while
 * encoding.
 */
#include "models/shared/wordpiece_tokenizer.h"

#include <algorithm>

#include "core/errors.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "models/shared/subword_char_classes.h"

namespace corvane {

WordPieceTokenizer::WordPieceTokenizer(std::vector<std::string> vocabulary, bool lowercase,
                                       bool strip_accents, std::string unknown_token,
                                       std::string cls_token, std::string sep_token,
                                       std::string continuing_subword_prefix,
                                       std::uint64_t max_input_characters_per_word)
    : lowercase_(lowercase),
      strip_accents_(strip_accents),
      continuing_subword_prefix_(std::move(continuing_subword_prefix)),
      max_input_characters_per_word_(max_input_characters_per_word) {
  if (vocabulary.empty()) throw WordPieceError("WordPiece vocabulary cannot be empty");
  if (max_input_characters_per_word == 0)
    throw WordPieceError("max_input_characters_per_word must be positive");
  vocabulary_.reserve(vocabulary.size());
  for (std::size_t i = 0; i < vocabulary.size(); ++i) {
    // A token's id is its index in the list, so for ["a", "b", "a"] the third entry fails to
    // insert and construction throws, naming "a".
    const auto [it, inserted] = vocabulary_.emplace(std::move(vocabulary[i]), static_cast<std::int64_t>(i));
    if (!inserted) throw WordPieceError("WordPiece vocabulary contains duplicate token: " + it->first);
  }
  unknown_id_ = required_token_id(unknown_token);
  cls_id_ = required_token_id(cls_token);
  sep_id_ = required_token_id(sep_token);
}

std::int64_t WordPieceTokenizer::required_token_id(const std::string& token) const {
  const auto it = vocabulary_.find(token);
  if (it == vocabulary_.end()) throw WordPieceError("WordPiece vocabulary is missing required token: " + token);
  return it->second;
}

WordPieceEncoding WordPieceTokenizer::encode(const std::vector<std::string>& words,
                                             bool add_special_tokens) const {
  return encode_word_list(words, add_special_tokens, cls_id_, sep_id_,
                          [this](std::string_view word, std::vector<std::int64_t>& out) { encode_word(word, out); });
}

void WordPieceTokenizer::encode_word(std::string_view word, std::vector<std::int64_t>& out) const {
  // The cache key is the raw word, before lower-casing or accent stripping, so "Cat" and "cat"
  // take separate slots even when both encode to the same ids.
  append_through_cache(cache_, word, out, [this](std::string_view key) {
    std::vector<std::int64_t> ids = encode_word_uncached(key);
    // An empty or blank word still stands for a word: it becomes "-" when the vocabulary can
    // spell that, else the unknown token.
    if (ids.empty()) ids = encode_word_uncached("-");
    if (ids.empty()) ids.push_back(unknown_id_);
    return ids;
  });
}

std::vector<std::int64_t> WordPieceTokenizer::encode_word_uncached(std::string_view word) const {
  // An invalid UTF-8 error thrown here passes out through append_through_cache, so nothing is
  // cached for that word.
  std::vector<char32_t> code_points = normalize_word(word);
  const auto pieces = split_basic(code_points);
  std::vector<std::int64_t> ids;
  std::string bytes;
  std::vector<std::size_t> offsets;
  std::string candidate;
  for (const auto& [begin, end] : pieces) {
    const std::size_t n = end - begin;
    // The limit counts the piece's code points after normalization and splitting, not its bytes; a
    // longer piece becomes one unknown id without any matching.
    if (n > max_input_characters_per_word_) {
      ids.push_back(unknown_id_);
      continue;
    }
    // The piece's UTF-8 once, with the byte offset of every code point boundary.
    bytes.clear();
    offsets.clear();
    for (std::size_t k = begin; k < end; ++k) {
      // offsets ends with n + 1 entries, so offsets[stop] with stop equal to n is the piece's byte
      // end.
      offsets.push_back(bytes.size());
      append_utf8(code_points[k], bytes);
    }
    offsets.push_back(bytes.size());
    // This is where the piece's ids begin, so a failed match can roll back only this piece.
    const std::size_t piece_start = ids.size();
    bool matched = true;
    // From each start, stop shrinks from n until a vocabulary entry matches, and matching resumes
    // at that stop. For example, "playing" with "play" and "##ing" in the vocabulary and prefix
    // "##" yields play, then ##ing.
    for (std::size_t start = 0; start < n && matched;) {
      matched = false;
      for (std::size_t stop = n; stop > start; --stop) {
        const std::string_view body(bytes.data() + offsets[start], offsets[stop] - offsets[start]);
        std::string_view key = body;
        if (start > 0) {
          // Only the sub-pieces after the first carry the continuing prefix; the one at start 0 is
          // looked up bare.
          candidate.assign(continuing_subword_prefix_);
          candidate.append(body);
          key = candidate;
        }
        const auto it = vocabulary_.find(key);
        if (it != vocabulary_.end()) {
          ids.push_back(it->second);
          start = stop;
          matched = true;
          break;
        }
      }
    }
    // Ids already pushed for this piece are dropped. If "play" matches but nothing matches the
    // rest, the result is one unknown id, not play followed by an unknown id.
    if (!matched) {
      // A piece that cannot be spelled entirely is one unknown token.
      ids.resize(piece_start);
      ids.push_back(unknown_id_);
    }
  }
  return ids;
}

std::vector<char32_t> WordPieceTokenizer::normalize_word(std::string_view word) const {
  std::string lowered;
  std::string_view text = word;
  if (lowercase_) {
    // A word with only ASCII bytes takes the byte-wise ascii_lower; a single byte at or above 0x80
    // sends the whole word through unicode_lower.
    const bool ascii = std::all_of(word.begin(), word.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    lowered = ascii ? ascii_lower(word) : unicode_lower(word);
    text = lowered;
  }
  std::vector<char32_t> code_points;
  code_points.reserve(text.size());
  // The reported offset is a position in text, which is the lowered copy when lowercase_ is set.
  walk_utf8(
      text, [&](std::size_t, char32_t code_point) { code_points.push_back(code_point); },
      [](std::size_t offset) {
        throw WordPieceError("invalid UTF-8 sequence at byte offset " + std::to_string(offset));
      });
  if (!strip_accents_) return code_points;
  std::vector<char32_t> stripped;
  stripped.reserve(code_points.size());
  for (const char32_t code_point : code_points) {
    // A code point that has an accent entry is replaced by the entry's `length` code points from
    // its replacement array; any other code point is kept as is.
    const detail::AccentEntry* entry = find_accent_entry(code_point);
    if (entry == nullptr)
      stripped.push_back(code_point);
    else
      stripped.insert(stripped.end(), entry->replacement, entry->replacement + entry->length);
  }
  return stripped;
}

std::vector<std::pair<std::size_t, std::size_t>> WordPieceTokenizer::split_basic(
    std::vector<char32_t>& code_points) {
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  std::size_t kept = 0;
  std::size_t piece_begin = 0;
  // end_piece records [piece_begin, kept) only when something was kept since the last boundary,
  // which keeps pieces non-empty, and then starts the next piece at kept.
  const auto end_piece = [&] {
    if (kept > piece_begin) pieces.emplace_back(piece_begin, kept);
    piece_begin = kept;
  };
  for (const char32_t code_point : code_points) {
    if (code_point == 0 || code_point == 0xFFFD) continue;
    // Dropping a control character joins its neighbours into one piece.
    if (is_control_char(code_point) && code_point != U'\t' && code_point != U'\n' && code_point != U'\r')
      continue;
    // Whitespace ends the current piece and is not kept itself, so runs of separators add no
    // pieces.
    if (is_unicode_whitespace(code_point)) {
      end_piece();
    } else if (is_punctuation_char(code_point) || is_cjk_char(code_point)) {
      // Punctuation and CJK code points sit between two end_piece calls and become one-code-point
      // pieces; "a,b" gives [0,1), [1,2) and [2,3).
      end_piece();
      code_points[kept++] = code_point;
      end_piece();
    } else {
      code_points[kept++] = code_point;  // kept <= the read position: compaction in place
    }
  }
  end_piece();
  code_points.resize(kept);
  return pieces;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The deleter of WordPieceTokenizerPtr calls this, so the object is freed by the delete in this
// file.
void destroy_word_piece_tokenizer(WordPieceTokenizer* tokenizer) { delete tokenizer; }

WordPieceTokenizerPtr make_word_piece_tokenizer(std::vector<std::string> vocabulary, bool lowercase,
                                                bool strip_accents, std::string unknown_token,
                                                std::string cls_token, std::string sep_token,
                                                std::string continuing_subword_prefix,
                                                std::uint64_t max_input_characters_per_word) {
  return WordPieceTokenizerPtr(new WordPieceTokenizer(
      std::move(vocabulary), lowercase, strip_accents, std::move(unknown_token), std::move(cls_token),
      std::move(sep_token), std::move(continuing_subword_prefix), max_input_characters_per_word));
}

}  // namespace corvane
