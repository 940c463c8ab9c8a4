/*
 * Tokenizes text into XLM-R piece ids. The constructor indexes the pieces and their scores and
 * loads a precompiled character map, made of a double-array trie over byte keys and a blob of
 * NUL-terminated replacements. encode_text goes through the cache. On a miss, normalize rewrites
 * the text through the map, the result is split at whitespace, and viterbi picks the
 * highest-scoring split of each word, with kWordStart in front. The piece tables, the scores and
 * the map do not change after construction; only the cache changes while encoding.
 */
#include "models/shared/xlm_roberta_tokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "models/shared/subword_char_classes.h"
#include "models/shared/subword_utf8.h"

namespace corvane {
namespace {

// Put in front of each whitespace-separated word before scoring, so the pieces that start a word
// are looked up with this marker included.
constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581

// Fields of a double-array trie unit.
std::uint32_t unit_label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFFu); }
// Bit 8 marks a unit whose node also ends a key.
bool unit_has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1u) != 0; }
// The offset is the bits above bit 9, shifted left 8 more when bit 9 is set, since (bit 9) >> 6 is
// 8 or 0; unit 0x600 has bit 9 set and 1 above it, giving offset 256.
std::uint32_t unit_offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }
// A leaf's low 31 bits hold its value, used by lookup_charsmap as a byte offset into blob_.
std::uint32_t unit_value(std::uint32_t unit) { return unit & 0x7FFFFFFFu; }

std::uint32_t read_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

XLMRobertaTokenizer::XLMRobertaTokenizer(std::vector<std::string> vocabulary, std::vector<float> scores,
                                         std::vector<std::uint8_t> precompiled_charsmap,
                                         std::int64_t unknown_id, std::string cls_token,
                                         std::string sep_token)
    : pieces_(std::move(vocabulary)), scores_(std::move(scores)), unknown_id_(unknown_id) {
  // Scores are indexed by piece id, so the two arrays must be the same length.
  if (pieces_.empty() || pieces_.size() != scores_.size())
    throw SubwordError("XLM-R vocabulary and score arrays must be nonempty and equal");
  if (unknown_id < 0 || static_cast<std::uint64_t>(unknown_id) >= pieces_.size())
    throw SubwordError("XLM-R unknown id is out of range");
  piece_ids_.reserve(pieces_.size());
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    // try_emplace keeps the first id of a repeated piece, so duplicates do not throw here, unlike
    // in the WordPiece vocabulary.
    piece_ids_.try_emplace(pieces_[i], static_cast<std::int64_t>(i));
    // longest_piece_ is measured in bytes and caps the spans viterbi tries from each start.
    longest_piece_ = std::max<std::uint64_t>(longest_piece_, pieces_[i].size());
  }
  cls_id_ = required_token_id(cls_token);
  sep_id_ = required_token_id(sep_token);
  load_charsmap(precompiled_charsmap);
}

std::int64_t XLMRobertaTokenizer::required_token_id(const std::string& token) const {
  const auto it = piece_ids_.find(token);
  if (it == piece_ids_.end()) throw SubwordError("XLM-R vocabulary is missing token: " + token);
  return it->second;
}

void XLMRobertaTokenizer::load_charsmap(const std::vector<std::uint8_t>& data) {
  // The layout is a 4-byte little-endian trie size in bytes, then that many bytes of 32-bit units,
  // then the replacement blob up to the end.
  if (data.size() < 4) throw SubwordError("XLM-R precompiled charsmap is truncated");
  const std::uint32_t trie_bytes = read_u32_le(data.data());
  // The check is written as data.size() - 4 < trie_bytes, which cannot wrap because the size is
  // already known to be at least 4.
  if (trie_bytes % 4 != 0 || data.size() - 4 < trie_bytes)
    throw SubwordError("XLM-R precompiled charsmap has invalid trie");
  trie_.resize(trie_bytes / 4);
  for (std::size_t k = 0; k < trie_.size(); ++k) trie_[k] = read_u32_le(data.data() + 4 + 4 * k);
  // Everything after the trie becomes blob_; if blob_ is empty, every leaf value is out of range
  // and no lookup succeeds.
  blob_.assign(reinterpret_cast<const char*>(data.data()) + 4 + trie_bytes, data.size() - 4 - trie_bytes);
}

std::optional<std::string_view> XLMRobertaTokenizer::lookup_charsmap(std::string_view key) const {
  if (trie_.empty()) return std::nullopt;
  // The walk starts at the root's offset. Each byte is XORed into the node index, and the unit
  // there must carry that byte as its label.
  std::size_t node = unit_offset(trie_[0]);
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    // A NUL byte ends the walk, so bytes after it are never matched.
    if (byte == 0) break;
    node ^= byte;
    if (node >= trie_.size()) return std::nullopt;
    const std::uint32_t unit = trie_[node];
    // unit_label keeps bit 31 as well as the low byte, so a unit with bit 31 set never equals a
    // byte and stops the walk.
    if (unit_label(unit) != byte) return std::nullopt;
    node ^= unit_offset(unit);
    if (unit_has_leaf(unit)) {
      // The first (shortest) key that matches decides.
      if (node >= trie_.size()) return std::nullopt;
      const std::size_t value = unit_value(trie_[node]);
      if (value >= blob_.size()) return std::nullopt;
      // The replacement runs from value to the next NUL, or to the end of the blob if no NUL
      // follows.
      const std::size_t end = blob_.find('\0', value);
      return std::string_view(blob_).substr(value, (end == std::string::npos ? blob_.size() : end) - value);
    }
  }
  return std::nullopt;
}

std::string XLMRobertaTokenizer::normalize(std::string_view text) const {
  const std::vector<DecodedCodePoint> code_points = decode_utf8_with_offsets(text);
  std::string out;
  out.reserve(text.size());
  const std::size_t n = code_points.size();
  for (std::size_t i = 0; i < n;) {
    // A cluster: CR LF, or a code point with the marks, U+FE0F and zero-width-joined code
    // points that follow it.
    std::size_t stop = i + 1;
    if (code_points[i].code_point == U'\r' && stop < n && code_points[stop].code_point == U'\n') {
      ++stop;
    } else {
      // The joiner test looks at the previous code point, so U+200D pulls in whatever follows it:
      // X, U+200D, Y forms one cluster of three.
      while (stop < n && (is_mark_char(code_points[stop].code_point) || code_points[stop].code_point == 0xFE0F ||
                          code_points[stop - 1].code_point == 0x200D))
        ++stop;
    }
    const std::string_view cluster =
        text.substr(code_points[i].begin, code_points[stop - 1].end - code_points[i].begin);
    // Only clusters shorter than six bytes are looked up whole. Longer clusters, and clusters the
    // map does not match, fall back to a lookup per code point, where an unmatched code point is
    // copied unchanged.
    if (cluster.size() < 6) {
      if (const auto replacement = lookup_charsmap(cluster)) {
        out.append(*replacement);
        i = stop;
        continue;
      }
    }
    for (; i < stop; ++i) {
      const std::string_view bytes = text.substr(code_points[i].begin, code_points[i].end - code_points[i].begin);
      const auto replacement = lookup_charsmap(bytes);
      out.append(replacement ? *replacement : bytes);
    }
  }
  return out;
}

WordPieceEncoding XLMRobertaTokenizer::encode(const std::vector<std::string>& words,
                                              bool add_special_tokens) const {
  return encode_word_list(words, add_special_tokens, cls_id_, sep_id_,
                          [this](std::string_view word, std::vector<std::int64_t>& out) { encode_text(word, out); });
}

std::vector<std::int64_t> XLMRobertaTokenizer::tokenize(std::string_view text) const {
  std::vector<std::int64_t> ids;
  encode_text(text, ids);
  return ids;
}

void XLMRobertaTokenizer::encode_text(std::string_view text, std::vector<std::int64_t>& out) const {
  append_through_cache(cache_, text, out, [this](std::string_view key) { return encode_text_uncached(key); });
}

std::vector<std::int64_t> XLMRobertaTokenizer::encode_text_uncached(std::string_view text) const {
  // Normalization runs before the split, so replacements that add or remove whitespace move the
  // word boundaries.
  const std::string normalized = normalize(text);
  const std::vector<DecodedCodePoint> code_points = decode_utf8_with_offsets(normalized);
  std::vector<std::int64_t> ids;
  std::string piece_text;
  const std::size_t n = code_points.size();
  for (std::size_t i = 0; i < n;) {
    if (is_unicode_whitespace(code_points[i].code_point)) {
      ++i;
      continue;
    }
    std::size_t stop = i + 1;
    while (stop < n && !is_unicode_whitespace(code_points[stop].code_point)) ++stop;
    // Each run of non-whitespace becomes one word with the marker in front. Whitespace yields no
    // ids, so blank text caches and returns an empty list.
    piece_text.assign(kWordStart);
    piece_text.append(normalized, code_points[i].begin, code_points[stop - 1].end - code_points[i].begin);
    viterbi(piece_text, ids);
    i = stop;
  }
  return ids;
}

void XLMRobertaTokenizer::viterbi(std::string_view piece_text, std::vector<std::int64_t>& out) const {
  const std::vector<DecodedCodePoint> code_points = decode_utf8_with_offsets(piece_text);
  const std::size_t n = code_points.size();
  // bounds[k]: the byte offset where code point k begins (bounds[n] is the end).
  std::vector<std::size_t> bounds(n + 1);
  for (std::size_t k = 0; k < n; ++k) bounds[k] = code_points[k].begin;
  bounds[n] = piece_text.size();
  // best[k] is the top total score of any split of the first k code points; -infinity marks
  // prefixes that no split reaches, and those starts are skipped.
  std::vector<float> best(n + 1, -std::numeric_limits<float>::infinity());
  std::vector<std::size_t> back(n + 1, 0);
  std::vector<std::int64_t> id(n + 1, unknown_id_);
  best[0] = 0.0f;
  const float unknown_score = scores_[static_cast<std::size_t>(unknown_id_)];
  for (std::size_t s = 0; s < n; ++s) {
    if (!std::isfinite(best[s])) continue;
    bool found = false;
    for (std::size_t e = s + 1; e <= n; ++e) {
      // Spans stop growing once their byte length passes longest_piece_, since no longer piece
      // exists in piece_ids_.
      if (bounds[e] - bounds[s] > longest_piece_) break;
      const auto it = piece_ids_.find(piece_text.substr(bounds[s], bounds[e] - bounds[s]));
      if (it == piece_ids_.end()) continue;
      found = true;
      const float score = scores_[static_cast<std::size_t>(it->second)] + best[s];
      if (score > best[e]) {
        best[e] = score;
        back[e] = s;
        id[e] = it->second;
      }
    }
    // Only where no piece starts does one code point become the unknown piece, scored with the
    // unknown piece's own score.
    if (!found && unknown_score + best[s] > best[s + 1]) {
      best[s + 1] = unknown_score + best[s];
      back[s + 1] = s;
      id[s + 1] = unknown_id_;
    }
  }
  // If the end is still unreachable, the whole word yields one unknown id.
  if (!std::isfinite(best[n])) {
    out.push_back(unknown_id_);
    return;
  }
  // Walking back-pointers from n to 0 emits the ids last-first, so only the newly appended range
  // is reversed and earlier contents of out are left as they were.
  const std::size_t first = out.size();
  for (std::size_t k = n; k > 0; k = back[k]) out.push_back(id[k]);
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

// The deleter of XLMRobertaTokenizerPtr calls this, so the object is freed by the delete in this
// file.
void destroy_xlm_roberta_tokenizer(XLMRobertaTokenizer* tokenizer) { delete tokenizer; }

XLMRobertaTokenizerPtr make_xlm_roberta_tokenizer(std::vector<std::string> vocabulary,
                                                  std::vector<float> scores,
                                                  std::vector<std::uint8_t> precompiled_charsmap,
                                                  std::int64_t unknown_id, std::string cls_token,
                                                  std::string sep_token) {
  return XLMRobertaTokenizerPtr(new XLMRobertaTokenizer(std::move(vocabulary), std::move(scores),
                                                        std::move(precompiled_charsmap), unknown_id,
                                                        std::move(cls_token), std::move(sep_token)));
}

}  // namespace corvane
