#include "models/shared/xlm_roberta_tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/errors.h"

namespace corvane {
namespace {

using Tokens = std::vector<std::string>;

// Writes a character map in SentencePiece's precompiled form: a double-array trie (darts-clone
// units) over `rules`' keys, whose leaves hold offsets of NUL-terminated replacements.
std::vector<std::uint8_t> precompiled_charsmap(const std::map<std::string, std::string>& rules) {
  std::string blob;
  std::map<std::string, std::uint32_t> leaf_values;
  for (const auto& [key, replacement] : rules) {
    leaf_values[key] = static_cast<std::uint32_t>(blob.size());
    blob += replacement;
    blob.push_back('\0');
  }
  std::vector<std::uint32_t> units(1, 0);
  std::vector<bool> used(1, true);
  // Every node needs a base of its own: the label check alone cannot tell two parents apart
  // whose children share positions.
  std::set<std::size_t> used_bases;
  const auto claim = [&](std::size_t position) {
    if (position >= units.size()) {
      units.resize(position + 1, 0);
      used.resize(position + 1, false);
    }
    used[position] = true;
  };
  const auto is_free = [&](std::size_t position) { return position >= used.size() || !used[position]; };
  // Places the children of the node at `position` that stands for `prefix`.
  const auto place = [&](auto&& self, std::size_t position, const std::string& prefix) -> void {
    std::map<unsigned char, bool> children;  // byte -> a key ends there
    for (const auto& [key, value] : rules) {
      if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0)
        children[static_cast<unsigned char>(key[prefix.size()])] |= key.size() == prefix.size() + 1;
    }
    const bool leaf = position != 0 && leaf_values.count(prefix) != 0;
    if (children.empty() && !leaf) return;
    std::size_t base = 1;
    for (;; ++base) {
      bool fits = used_bases.count(base) == 0 && (!leaf || is_free(base));
      for (const auto& [byte, ends] : children) fits = fits && is_free(base ^ byte);
      if (fits) break;
    }
    used_bases.insert(base);
    const std::uint32_t label = position == 0 ? 0 : units[position] & 0xFFu;
    units[position] = static_cast<std::uint32_t>((position ^ base) << 10) | (leaf ? 1u << 8 : 0u) | label;
    if (leaf) {
      claim(base);
      units[base] = (1u << 31) | leaf_values.at(prefix);
    }
    for (const auto& [byte, ends] : children) {
      claim(base ^ byte);
      units[base ^ byte] = byte;
    }
    for (const auto& [byte, ends] : children) self(self, base ^ byte, prefix + static_cast<char>(byte));
  };
  place(place, 0, "");
  std::vector<std::uint8_t> out;
  const auto put = [&](std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  };
  put(static_cast<std::uint32_t>(units.size() * 4));
  for (const auto unit : units) put(unit);
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

const std::vector<std::uint8_t> kNoCharsmap = {0, 0, 0, 0};

struct Vocabulary {
  Tokens pieces;
  std::vector<float> scores;
};

// <unk> is id 0, <s> 1, </s> 2.
Vocabulary vocabulary_of(const std::vector<std::pair<std::string, float>>& entries, float unknown_score = 0.0f) {
  Vocabulary v{{"<unk>", "<s>", "</s>"}, {unknown_score, 0.0f, 0.0f}};
  for (const auto& [piece, score] : entries) {
    v.pieces.push_back(piece);
    v.scores.push_back(score);
  }
  return v;
}

XLMRobertaTokenizer make(const Vocabulary& v, const std::vector<std::uint8_t>& charsmap = kNoCharsmap) {
  return XLMRobertaTokenizer(v.pieces, v.scores, charsmap, 0, "<s>", "</s>");
}

Tokens tokens_of(const XLMRobertaTokenizer& tokenizer, const Vocabulary& v, std::string_view text) {
  Tokens out;
  for (const auto id : tokenizer.tokenize(text)) out.push_back(v.pieces.at(id));
  return out;
}

TEST(XLMRobertaTokenizer, SegmentsRunsByBestScore) {
  const auto v = vocabulary_of({{"\u2581Hello", -1}, {"\u2581world", -1}, {"\u2581", -3}, {"\u2581ab", -2},
                                {"\u2581a", -1}, {"b", -1}, {"c", -5}, {"\u2581abc", -9}, {"<s>", -1}});
  const auto tokenizer = make(v);
  struct Row {
    std::string text;
    Tokens expected;
  };
  const Row rows[] = {
      {"Hello world", {"\u2581Hello", "\u2581world"}},
      {"  Hello \t\n world  ", {"\u2581Hello", "\u2581world"}},
      {"", {}},
      {" \u3000 ", {}},
      // Equal totals: the segmentation whose last piece starts earliest is kept.
      {"ab", {"\u2581ab"}},
      // -2 + -5 beats the single piece of -9.
      {"abc", {"\u2581ab", "c"}},
      // Code points that start no piece become one unknown id each.
      {"\u2603\u2603\u2603", {"\u2581", "<unk>", "<unk>", "<unk>"}},
      {"a\U0001F600b", {"\u2581a", "<unk>", "b"}},
      // Special tokens are pieces like any other.
      {"<s>", {"\u2581", "<s>"}},
  };
  for (const auto& row : rows) EXPECT_EQ(tokens_of(tokenizer, v, row.text), row.expected) << row.text;
}

TEST(XLMRobertaTokenizer, UnknownScoreIsTheUnknownPiecesOwn) {
  // With a cheap unknown piece, the unknown path is taken only where no piece starts: x starts
  // the piece "xy" of a much worse score, which still wins.
  const auto cheap = vocabulary_of({{"\u2581", -1}, {"xy", -100}, {"y", -1}}, 5.0f);
  EXPECT_EQ(tokens_of(make(cheap), cheap, "xy"), (Tokens{"\u2581", "xy"}));
  // An unknown score of minus infinity leaves the end unreachable: one unknown id.
  const auto unreachable = vocabulary_of({{"\u2581", -1}}, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(tokens_of(make(unreachable), unreachable, "zz"), Tokens{"<unk>"});
}

TEST(XLMRobertaTokenizer, NormalizesThroughTheCharacterMap) {
  const auto charsmap = precompiled_charsmap({
      {"\xEF\xBC\xA1", "A"},    // fullwidth A
      {"e\xCC\x81", "\xC3\xA9"},  // e + combining acute -> é
      {"q", "1"},
      {"q\xCC\x81", "2"},
      {"\r\n", "N"},
      {"\xE2\x84\xAB", "\xC3\x85"},  // angstrom sign -> Å
  });
  const auto v = vocabulary_of({});
  const auto tokenizer = make(v, charsmap);
  struct Row {
    std::string text;
    std::string normalized;
  };
  const Row rows[] = {
      {"\xEF\xBC\xA1" "b", "Ab"},
      {"e\xCC\x81t", "\xC3\xA9t"},
      // The shortest matching key wins.
      {"q\xCC\x81", "1"},
      // A cluster shorter than 6 bytes whose first code point alone matches is replaced whole,
      // its marks included.
      {"\xEF\xBC\xA1\xCC\x81", "A"},
      // A cluster of 6 bytes or more is mapped code point by code point.
      {"\xEF\xBC\xA1\xCC\x81\xCC\x81", "A\xCC\x81\xCC\x81"},
      // CR LF is one cluster; CR alone is its own and has no mapping here.
      {"\r\n", "N"},
      {"\r\r\n", "\rN"},
      {"x\xE2\x84\xAB", "x\xC3\x85"},
      {"plain", "plain"},
  };
  for (const auto& row : rows) EXPECT_EQ(tokenizer.normalize(row.text), row.normalized) << row.text;
  // An empty trie normalizes nothing.
  EXPECT_EQ(make(v).normalize("\xEF\xBC\xA1"), "\xEF\xBC\xA1");
}

TEST(XLMRobertaTokenizer, EncodesWordListsEachWithItsWordStart) {
  const auto v = vocabulary_of({{"\u2581Hello", -1}, {"\u2581world", -1}, {"\u2581", -3}, {"d", -1}});
  const auto tokenizer = make(v);
  const auto encoding = tokenizer.encode({"Hello", " ", "", "world", "d"}, true);
  EXPECT_EQ(encoding.input_ids, (std::vector<std::int64_t>{1, 3, 4, 5, 6, 2}));
  EXPECT_EQ(encoding.word_ids, (std::vector<std::int64_t>{-1, 0, 3, 4, 4, -1}));
  EXPECT_EQ(encoding.attention_mask, std::vector<std::int64_t>(6, 1));
  EXPECT_EQ(tokenizer.cache_size(), 5u);
  tokenizer.tokenize("Hello");
  EXPECT_EQ(tokenizer.cache_size(), 5u);  // tokenize and encode share entries
  EXPECT_THROW(tokenizer.tokenize("ok\xE0\x80\x80"), SubwordError);
}

TEST(XLMRobertaTokenizer, ConstructionChecks) {
  const auto v = vocabulary_of({{"a", -1}});
  struct Row {
    Tokens pieces;
    std::vector<float> scores;
    std::vector<std::uint8_t> charsmap;
    std::int64_t unknown_id;
    std::string message;
  };
  const Row rows[] = {
      {{}, {}, kNoCharsmap, 0, "XLM-R vocabulary and score arrays must be nonempty and equal"},
      {v.pieces, {0, 0, 0}, kNoCharsmap, 0, "XLM-R vocabulary and score arrays must be nonempty and equal"},
      {v.pieces, v.scores, kNoCharsmap, 4, "XLM-R unknown id is out of range"},
      {v.pieces, v.scores, kNoCharsmap, -1, "XLM-R unknown id is out of range"},
      {{"<unk>", "</s>"}, {0, 0}, kNoCharsmap, 0, "XLM-R vocabulary is missing token: <s>"},
      {{"<unk>", "<s>"}, {0, 0}, kNoCharsmap, 0, "XLM-R vocabulary is missing token: </s>"},
      {v.pieces, v.scores, {0, 0, 0}, 0, "XLM-R precompiled charsmap is truncated"},
      {v.pieces, v.scores, {6, 0, 0, 0, 1, 2, 3, 4, 5, 6}, 0, "XLM-R precompiled charsmap has invalid trie"},
      {v.pieces, v.scores, {8, 0, 0, 0, 1, 2, 3, 4}, 0, "XLM-R precompiled charsmap has invalid trie"},
  };
  for (const auto& row : rows) {
    try {
      XLMRobertaTokenizer(row.pieces, row.scores, row.charsmap, row.unknown_id, "<s>", "</s>");
      ADD_FAILURE() << "accepted: " << row.message;
    } catch (const SubwordError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
  // A repeated piece is allowed, keeps its first id and counts in the vocabulary size.
  auto repeated = v;
  repeated.pieces.push_back("a");
  repeated.scores.push_back(5.0f);
  const auto tokenizer = make_xlm_roberta_tokenizer(repeated.pieces, repeated.scores, kNoCharsmap, 0, "<s>", "</s>");
  EXPECT_EQ(tokenizer->vocabulary_size(), 5u);
}

}  // namespace
}  // namespace corvane
