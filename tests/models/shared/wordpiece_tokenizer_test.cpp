#include "models/shared/wordpiece_tokenizer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"

namespace corvane {
namespace {

using Tokens = std::vector<std::string>;

const Tokens kVocabulary = {
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "-", "un", "##aff", "##able", "a", "b", "##b", "##+", "##$",
    ",", "+", "$", "ab", "eclair", "Eclair", "éclair", "中", "文", "\u1100", "##\u1161", "##\u11A8",
    "the", "The", "x", "##x", "i", "##i", "\u03C3", "##\u03C3"};

struct Options {
  bool lowercase = true;
  bool strip_accents = true;
  std::uint64_t max_characters = 100;
};

WordPieceTokenizer make(const Tokens& vocabulary = kVocabulary, Options options = {}) {
  return WordPieceTokenizer(vocabulary, options.lowercase, options.strip_accents, "[UNK]", "[CLS]",
                            "[SEP]", "##", options.max_characters);
}

// The tokens of one word, read back through the vocabulary.
Tokens tokens_of(const WordPieceTokenizer& tokenizer, const std::string& word,
                 const Tokens& vocabulary = kVocabulary) {
  Tokens out;
  for (const auto id : tokenizer.encode({word}, false).input_ids) out.push_back(vocabulary.at(id));
  return out;
}

TEST(WordPieceTokenizer, SplitsAndMatchesWords) {
  const auto tokenizer = make();
  const auto no_lowercase = make(kVocabulary, {.lowercase = false, .strip_accents = true});
  const auto no_accents = make(kVocabulary, {.lowercase = true, .strip_accents = false});
  struct Row {
    const WordPieceTokenizer* tokenizer;
    std::string word;
    Tokens expected;
  };
  const Row rows[] = {
      {&tokenizer, "unaffable", {"un", "##aff", "##able"}},
      {&tokenizer, "a,b", {"a", ",", "b"}},
      // ASCII symbols are no punctuation: they stay inside the piece.
      {&tokenizer, "a+b", {"a", "##+", "##b"}},
      {&tokenizer, "a$b", {"a", "##$", "##b"}},
      // TAB is whitespace and splits; U+000B is a control character, dropped, joining a and b.
      {&tokenizer, "a\tb", {"a", "b"}},
      {&tokenizer, "a\x0B" "b", {"ab"}},
      {&tokenizer, "a\xEF\xBF\xBD" "b", {"ab"}},  // U+FFFD is dropped
      {&tokenizer, "中文", {"中", "文"}},
      // A Hangul syllable is no CJK ideograph; stripping accents decomposes it into jamo.
      {&tokenizer, "\uAC01", {"\u1100", "##\u1161", "##\u11A8"}},
      {&tokenizer, "Éclair", {"eclair"}},
      {&no_lowercase, "Éclair", {"Eclair"}},
      {&no_accents, "Éclair", {"éclair"}},
      // Lower-casing is context-free: a final capital sigma becomes the medial small sigma.
      {&tokenizer, "\u03A3\u03A3", {"\u03C3", "##\u03C3"}},
      // U+0130 lowers to i and a combining dot, which accent stripping removes.
      {&tokenizer, "\u0130", {"i"}},
      // A piece that cannot be spelled entirely is one unknown token.
      {&tokenizer, "unaffablez", {"[UNK]"}},
      {&tokenizer, "xz,x", {"[UNK]", ",", "x"}},
  };
  for (const auto& row : rows) EXPECT_EQ(tokens_of(*row.tokenizer, row.word), row.expected) << row.word;
}

TEST(WordPieceTokenizer, EmptyAndBlankWordsStandForADash) {
  const auto with_dash = make();
  Tokens without = kVocabulary;
  without.erase(without.begin() + 4);  // "-"
  const auto without_dash = make(without);
  for (const std::string word : {"", " ", "\u200B", "\t\n"}) {
    EXPECT_EQ(tokens_of(with_dash, word), Tokens{"-"}) << word;
    EXPECT_EQ(tokens_of(without_dash, word, without), Tokens{"[UNK]"}) << word;
  }
}

TEST(WordPieceTokenizer, LimitsPieceLengthAfterNormalization) {
  EXPECT_EQ(tokens_of(make(), std::string(101, 'x')), Tokens{"[UNK]"});
  EXPECT_EQ(tokens_of(make(), std::string(100, 'x')).size(), 100u);
  const auto short_limit = make(kVocabulary, {.max_characters = 2});
  // The limit holds per piece: two pieces of two letters pass.
  EXPECT_EQ(tokens_of(short_limit, "xx,xx"), (Tokens{"x", "##x", ",", "x", "##x"}));
  // U+AC00 decomposes into two jamo and U+AC01 into three: the limit counts the jamo.
  EXPECT_EQ(tokens_of(short_limit, "\uAC00"), (Tokens{"\u1100", "##\u1161"}));
  EXPECT_EQ(tokens_of(short_limit, "\uAC01"), Tokens{"[UNK]"});
}

TEST(WordPieceTokenizer, EncodesWordListsWithWordIds) {
  const auto tokenizer = make();
  const auto empty = tokenizer.encode({}, true);
  EXPECT_EQ(empty.input_ids, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(empty.word_ids, (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(empty.attention_mask, (std::vector<std::int64_t>{1, 1}));
  const auto none = tokenizer.encode({}, false);
  EXPECT_TRUE(none.input_ids.empty() && none.word_ids.empty() && none.attention_mask.empty());

  const auto encoding = tokenizer.encode({"unaffable", "", "a,b"}, true);
  EXPECT_EQ(encoding.input_ids, (std::vector<std::int64_t>{2, 5, 6, 7, 4, 8, 13, 9, 3}));
  EXPECT_EQ(encoding.word_ids, (std::vector<std::int64_t>{-1, 0, 0, 0, 1, 2, 2, 2, -1}));
  EXPECT_EQ(encoding.attention_mask, std::vector<std::int64_t>(9, 1));
  EXPECT_EQ(tokenizer.vocabulary_size(), kVocabulary.size());
}

TEST(WordPieceTokenizer, CachesWordsAsGiven) {
  const auto tokenizer = make();
  EXPECT_EQ(tokenizer.cache_size(), 0u);
  tokenizer.encode({"The", "the"}, true);
  EXPECT_EQ(tokenizer.cache_size(), 2u);  // keyed before lower-casing
  tokenizer.encode({"the", "the"}, true);
  EXPECT_EQ(tokenizer.cache_size(), 2u);

  // A word landing in a filled slot replaces its entry without counting a new slot.
  std::string other;
  for (int i = 0; other.empty(); ++i) {
    const std::string candidate = "x" + std::to_string(i);
    if (WordCache::slot_of(candidate) == WordCache::slot_of("the")) other = candidate;
  }
  EXPECT_EQ(tokens_of(tokenizer, other).front(), "[UNK]");
  EXPECT_EQ(tokenizer.cache_size(), 2u);
  EXPECT_EQ(tokens_of(tokenizer, "the"), Tokens{"the"});
}

TEST(WordPieceTokenizer, RejectsInvalidUtf8WithoutCaching) {
  const auto lowercase = make();
  const auto keep_case = make(kVocabulary, {.lowercase = false, .strip_accents = true});
  const std::string bad = "ab\xE2\x28\xA1";
  try {
    keep_case.encode({"ok", bad}, true);
    ADD_FAILURE() << "accepted invalid UTF-8";
  } catch (const WordPieceError& e) {
    EXPECT_STREQ(e.what(), "invalid UTF-8 sequence at byte offset 3");
  }
  // Lower-casing a non-ASCII word decodes it first, failing as the Unicode helpers do.
  try {
    lowercase.encode({bad}, true);
    ADD_FAILURE() << "accepted invalid UTF-8";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid UTF-8 sequence at byte offset 3");
  }
  EXPECT_EQ(keep_case.cache_size(), 1u);  // only "ok"
  EXPECT_EQ(lowercase.cache_size(), 0u);
}

TEST(WordPieceTokenizer, ConstructionChecksInOrder) {
  struct Row {
    Tokens vocabulary;
    std::uint64_t max_characters;
    std::string message;
  };
  const Row rows[] = {
      {{}, 0, "WordPiece vocabulary cannot be empty"},
      {{"[UNK]"}, 0, "max_input_characters_per_word must be positive"},
      {{"[UNK]", "[CLS]", "[UNK]"}, 1, "WordPiece vocabulary contains duplicate token: [UNK]"},
      {{"[CLS]", "[SEP]"}, 1, "WordPiece vocabulary is missing required token: [UNK]"},
      {{"[UNK]", "[CLS]"}, 1, "WordPiece vocabulary is missing required token: [SEP]"},
  };
  for (const auto& row : rows) {
    try {
      make(row.vocabulary, {.max_characters = row.max_characters});
      ADD_FAILURE() << "accepted: " << row.message;
    } catch (const WordPieceError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
  const auto tokenizer = make_word_piece_tokenizer(kVocabulary, true, true, "[UNK]", "[CLS]", "[SEP]", "##", 100);
  EXPECT_EQ(tokenizer->vocabulary_size(), kVocabulary.size());
}

}  // namespace
}  // namespace corvane
