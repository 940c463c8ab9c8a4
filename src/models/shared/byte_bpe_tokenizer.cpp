/*
 * Turns text into vocabulary ids with byte-level BPE. The constructor indexes the vocabulary and
 * resolves the special tokens, a symbol id for each of the 256 bytes, and each merge's pair key to
 * its rank and result id; it throws SubwordError when any needed token is absent. Encoding splits
 * text into chunks with split_byte_level, maps each byte of a chunk to its symbol id, and then
 * merges adjacent pairs in rank order. Short chunks are merged by rescanning and long ones with a
 * heap that reproduces the same passes. Whole-text results go through cache_.
 */
#include "models/shared/byte_bpe_tokenizer.h"

#include <algorithm>
#include <functional>
#include <queue>

#include "core/errors.h"
#include "core/utf8.h"
#include "models/shared/subword_char_classes.h"
#include "models/shared/subword_utf8.h"

namespace corvane {
namespace {

enum class ChunkClass : std::uint8_t { kLetter, kNumber, kWhitespace, kOther };

// Letter is tested first, so a code point that falls in several classes counts as a letter.
// split_byte_level joins consecutive code points of the same class into one chunk.
ChunkClass chunk_class(char32_t c) {
  if (is_bpe_letter(c)) return ChunkClass::kLetter;
  if (is_number_char(c)) return ChunkClass::kNumber;
  if (is_unicode_whitespace(c)) return ChunkClass::kWhitespace;
  return ChunkClass::kOther;
}

// After an apostrophe these are tried in order and the first prefix match wins, so in "we're" the
// chunk split off is "'re".
constexpr std::string_view kContractionSuffixes[] = {"s", "t", "re", "ve", "m", "ll", "d"};

std::string symbol_text(unsigned char byte) {
  std::string out;
  append_utf8(byte_symbol(byte), out);
  return out;
}

}  // namespace

char32_t byte_symbol(unsigned char byte) {
  // Bytes 33–126, 161–172 and 174–255 stand for themselves. Every other byte takes the next code
  // point from 0x100 upward, in byte order. So byte 0 gives 0x100, and byte 32 gives 0x120 because
  // all 32 bytes below it are remapped.
  const auto kept = [](unsigned b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174; };
  if (kept(byte)) return byte;
  char32_t next = 0x100;
  for (unsigned b = 0; b < byte; ++b)
    if (!kept(b)) ++next;
  return next;
}

ByteBPETokenizer::ByteBPETokenizer(std::vector<std::string> vocabulary,
                                   std::vector<std::pair<std::string, std::string>> merges,
                                   std::string unknown_token, std::string cls_token,
                                   std::string sep_token, bool add_prefix_space)
    : vocabulary_size_(vocabulary.size()), add_prefix_space_(add_prefix_space) {
  if (vocabulary.empty()) throw SubwordError("byte-level BPE vocabulary cannot be empty");
  vocabulary_.reserve(vocabulary.size());
  for (std::size_t i = 0; i < vocabulary.size(); ++i) {
    // Ids are vocabulary positions, and a repeated token would give one string two positions, so
    // it throws.
    if (!vocabulary_.emplace(std::move(vocabulary[i]), static_cast<std::int64_t>(i)).second)
      throw SubwordError("byte-level BPE vocabulary contains a duplicate token");
  }
  unknown_id_ = required_token_id(unknown_token);
  cls_id_ = required_token_id(cls_token);
  sep_id_ = required_token_id(sep_token);
  // All 256 byte symbols must be in the vocabulary, so every chunk byte maps to an id without an
  // unknown fallback.
  for (unsigned byte = 0; byte < 256; ++byte) byte_ids_[byte] = required_token_id(symbol_text(static_cast<unsigned char>(byte)));
  merges_.reserve(merges.size());
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const auto& [left, right] = merges[rank];
    const std::int64_t left_id = required_token_id(left);
    const std::int64_t right_id = required_token_id(right);
    // The concatenated token must exist too, so every merge result has an id.
    const std::int64_t merged_id = required_token_id(left + right);
    // try_emplace keeps the first rank of a pair that is listed twice. Since each stored rank then
    // belongs to one pair, equal ranks in the heap always mean the same pair.
    merges_.try_emplace(pair_key(left_id, right_id), Merge{static_cast<std::uint32_t>(rank), merged_id});
  }
}

// For ids 1 and 2 the key is 0x100000002.
std::uint64_t ByteBPETokenizer::pair_key(std::int64_t left, std::int64_t right) {
  // Ids are positions in an in-memory vocabulary, so both fit in 32 bits.
  return (static_cast<std::uint64_t>(left) << 32) | static_cast<std::uint32_t>(right);
}

std::int64_t ByteBPETokenizer::required_token_id(const std::string& token) const {
  const auto it = vocabulary_.find(token);
  if (it == vocabulary_.end()) throw SubwordError("byte-level BPE vocabulary is missing token: " + token);
  return it->second;
}

WordPieceEncoding ByteBPETokenizer::encode(const std::vector<std::string>& words,
                                           bool add_special_tokens) const {
  return encode_word_list(words, add_special_tokens, cls_id_, sep_id_,
                          [this](std::string_view word, std::vector<std::int64_t>& out) { encode_text(word, out); });
}

std::vector<std::int64_t> ByteBPETokenizer::tokenize(std::string_view text) const {
  std::vector<std::int64_t> ids;
  encode_text(text, ids);
  return ids;
}

void ByteBPETokenizer::encode_text(std::string_view text, std::vector<std::int64_t>& out) const {
  // encode_text_uncached supplies the ids for a text, and append_through_cache decides, via
  // cache_, when it is run.
  append_through_cache(cache_, text, out, [this](std::string_view key) { return encode_text_uncached(key); });
}

std::vector<std::int64_t> ByteBPETokenizer::encode_text_uncached(std::string_view text) const {
  std::vector<std::int64_t> ids;
  // Empty text yields no ids, not the unknown id. This return also guarantees the non-empty text
  // that front() below needs.
  if (text.empty()) return ids;
  std::string prefixed;
  // Only a text whose first code point is not whitespace gets the space, so "hi" is encoded as "
  // hi" while " hi" stays unchanged.
  if (add_prefix_space_) {
    // Decoding the whole text validates it with offsets of the text as given.
    if (!is_unicode_whitespace(decode_utf8_with_offsets(text).front().code_point)) {
      prefixed.reserve(text.size() + 1);
      prefixed.push_back(' ');
      prefixed.append(text);
      text = prefixed;
    }
  }
  // Each chunk is merged on its own, so no merge spans a chunk boundary.
  for (const auto& [begin, end] : split_byte_level(text)) bpe_chunk(text.substr(begin, end - begin), ids);
  if (ids.empty()) ids.push_back(unknown_id_);
  return ids;
}

// Chunks up to this many bytes rescan their sequence on every pass; longer ones use the heap.
constexpr std::size_t kRescanLimit = 64;

void ByteBPETokenizer::bpe_chunk(std::string_view bytes, std::vector<std::int64_t>& out) const {
  std::vector<std::int64_t> ids;
  ids.reserve(bytes.size());
  // Every byte, including each byte of a multi-byte UTF-8 character, starts as its own symbol.
  for (const char byte : bytes) ids.push_back(byte_ids_[static_cast<unsigned char>(byte)]);
  // Each rescanning pass costs the whole sequence, so past 64 ids the heap avoids repeated full
  // scans.
  if (ids.size() <= kRescanLimit)
    merge_by_rescanning(ids);
  else
    merge_with_heap(ids);
  out.insert(out.end(), ids.begin(), ids.end());
}

const ByteBPETokenizer::Merge* ByteBPETokenizer::find_merge(std::int64_t left,
                                                            std::int64_t right) const {
  const auto it = merges_.find(pair_key(left, right));
  return it == merges_.end() ? nullptr : &it->second;
}

// Each pass takes the adjacent pair of lowest rank (on equal ranks, which only a repeated pair
// can have, the leftmost) and merges every non-overlapping occurrence of it from the left.
void ByteBPETokenizer::merge_by_rescanning(std::vector<std::int64_t>& ids) const {
  std::vector<std::int64_t> merged;
  merged.reserve(ids.size());
  while (ids.size() >= 2) {
    const Merge* best = nullptr;
    std::int64_t best_left = 0, best_right = 0;
    for (std::size_t k = 1; k < ids.size(); ++k) {
      const Merge* merge = find_merge(ids[k - 1], ids[k]);
      // Strict < keeps the leftmost pair of the lowest rank. The pair is remembered by its ids
      // because every occurrence of it merges in this pass.
      if (merge != nullptr && (best == nullptr || merge->rank < best->rank)) {
        best = merge;
        best_left = ids[k - 1];
        best_right = ids[k];
      }
    }
    if (best == nullptr) break;
    merged.clear();
    // An occurrence consumes both of its symbols, so [a, a, a] with merge (a, a) becomes [aa, a],
    // and the last a waits for a later pass.
    for (std::size_t k = 0; k < ids.size();) {
      if (k + 1 < ids.size() && ids[k] == best_left && ids[k + 1] == best_right) {
        merged.push_back(best->merged_id);
        k += 2;
      } else {
        merged.push_back(ids[k]);
        k += 1;
      }
    }
    // The loop ends when fewer than two ids remain or no adjacent pair has a merge.
    ids.swap(merged);
  }
}

// The passes of merge_by_rescanning over a linked list of symbols. Every adjacent pair that has
// a merge has an entry (rank, position of its left symbol) in a min-heap; entries go stale when a
// merge changes their pair and are dropped when popped. A pass pops every entry of the lowest
// rank, then merges those occurrences from the left; pairs that the pass creates enter the heap
// only after it, exactly as the rescanning pass sees only the pairs present when it starts.
void ByteBPETokenizer::merge_with_heap(std::vector<std::int64_t>& ids) const {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::size_t n = ids.size();
  // A merge keeps the left position and unlinks the right one, so positions stay fixed indices
  // into ids.
  std::vector<std::size_t> next(n), prev(n);
  std::vector<char> alive(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    prev[i] = i == 0 ? kNone : i - 1;
    next[i] = i + 1 < n ? i + 1 : kNone;
  }
  struct Entry {
    std::uint32_t rank;
    std::size_t position;
    // Entries are ordered by rank and then by position, so with std::greater the heap top is the
    // lowest rank at the leftmost position.
    bool operator>(const Entry& other) const {
      return rank != other.rank ? rank > other.rank : position > other.position;
    }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  const auto merge_at = [&](std::size_t p) -> const Merge* {
    if (!alive[p] || next[p] == kNone) return nullptr;
    return find_merge(ids[p], ids[next[p]]);
  };
  for (std::size_t p = 0; p + 1 < n; ++p)
    if (const Merge* merge = merge_at(p)) heap.push({merge->rank, p});

  std::vector<std::size_t> batch, touched;
  while (!heap.empty()) {
    const Entry top = heap.top();
    heap.pop();
    const Merge* merge = merge_at(top.position);
    // An entry is stale when its left symbol died, lost its right neighbour, or now forms a
    // different pair. A different pair with the same rank cannot occur, since ranks are unique per
    // pair.
    if (merge == nullptr || merge->rank != top.rank) continue;  // stale
    const std::int64_t left = ids[top.position];
    const std::int64_t right = ids[next[top.position]];
    batch.assign(1, top.position);
    // All entries of this rank are collected now, so one pass covers every occurrence present
    // before it, as a rescan would.
    while (!heap.empty() && heap.top().rank == top.rank) {
      batch.push_back(heap.top().position);
      heap.pop();
    }
    // Sorting restores left-to-right order. In [a, a, a], position 0 merges first, and position 1,
    // now dead, is skipped.
    std::sort(batch.begin(), batch.end());
    touched.clear();
    for (const std::size_t p : batch) {
      // Skips duplicates, stale entries and the right symbol of an occurrence just merged.
      if (!alive[p] || next[p] == kNone || ids[p] != left || ids[next[p]] != right) continue;
      const std::size_t q = next[p];
      ids[p] = merge->merged_id;
      alive[q] = 0;
      next[p] = next[q];
      if (next[q] != kNone) prev[next[q]] = p;
      // The merged symbol and its left neighbour each have a new right pair. They are queued
      // rather than pushed, so no pair created in this pass merges within it.
      touched.push_back(p);
      if (prev[p] != kNone) touched.push_back(prev[p]);
    }
    for (const std::size_t p : touched)
      if (const Merge* created = merge_at(p)) heap.push({created->rank, p});
  }
  // Following next from position 0 visits the survivors in order and packs them at the front of
  // ids.
  std::size_t kept = 0;
  for (std::size_t p = 0; p != kNone; p = next[p]) ids[kept++] = ids[p];  // symbol 0 never dies
  ids.resize(kept);
}

std::vector<std::pair<std::size_t, std::size_t>> split_byte_level(std::string_view text) {
  // Offsets are byte positions in text, so each chunk is a [begin, end) byte range ready for
  // substr.
  const std::vector<DecodedCodePoint> code_points = decode_utf8_with_offsets(text);
  const std::size_t n = code_points.size();
  std::vector<ChunkClass> classes(n);
  for (std::size_t k = 0; k < n; ++k) classes[k] = chunk_class(code_points[k].code_point);
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  std::size_t i = 0;
  while (i < n) {
    // An apostrophe that is not the last code point may start a contraction chunk. Otherwise it
    // falls through and is grouped with other characters of its class.
    if (code_points[i].code_point == U'\'' && i + 1 < n) {
      const std::string_view rest = text.substr(code_points[i].end);
      bool contraction = false;
      for (const std::string_view suffix : kContractionSuffixes) {
        if (!rest.starts_with(suffix)) continue;
        // An ASCII suffix always ends on a code-point boundary of valid UTF-8; find the code
        // point after it.
        std::size_t next = i + 1;
        while (next < n && code_points[next].begin < code_points[i].end + suffix.size()) ++next;
        // The chunk is the apostrophe plus the suffix, so "it's" gives "it" and "'s".
        chunks.emplace_back(code_points[i].begin, code_points[i].end + suffix.size());
        i = next;
        contraction = true;
        break;
      }
      if (contraction) continue;
    }
    const std::size_t chunk_begin = code_points[i].begin;
    std::size_t run = i;
    // A single space before a non-whitespace code point joins the following run, so "hello world"
    // splits into "hello" and " world". A space followed by more whitespace stays in the
    // whitespace run, so "a  b" gives "a", "  " and "b".
    if (code_points[i].code_point == U' ' && i + 1 < n && classes[i + 1] != ChunkClass::kWhitespace) run = i + 1;
    std::size_t stop = run + 1;
    while (stop < n && classes[stop] == classes[run]) ++stop;
    chunks.emplace_back(chunk_begin, code_points[stop - 1].end);
    i = stop;
  }
  return chunks;
}

// Frees a tokenizer created by make_byte_bpe_tokenizer, so allocation and deletion both happen in
// this file.
void destroy_byte_bpe_tokenizer(ByteBPETokenizer* tokenizer) { delete tokenizer; }

ByteBPETokenizerPtr make_byte_bpe_tokenizer(std::vector<std::string> vocabulary,
                                            std::vector<std::pair<std::string, std::string>> merges,
                                            std::string unknown_token, std::string cls_token,
                                            std::string sep_token, bool add_prefix_space) {
  // If the constructor throws SubwordError, new releases the memory and no pointer is created.
  return ByteBPETokenizerPtr(new ByteBPETokenizer(std::move(vocabulary), std::move(merges),
                                                  std::move(unknown_token), std::move(cls_token),
                                                  std::move(sep_token), add_prefix_space));
}

}  // namespace corvane
