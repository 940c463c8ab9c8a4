// Folding of repeated question and exclamation marks, splitting of composite tags and the
// numbers of composite tag columns.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/syntax/composite_columns.h"
#include "models/syntax/word_keys.h"

namespace corvane {
namespace {

TEST(WordKeys, RepeatedMarksFoldToTheFirstMarksKind) {
  const struct {
    const char* word;
    const char* folded;
  } cases[] = {
      {"??", "?"},
      {"\uFF1F\uFF1F", "?"},          // full-width question marks
      {"\uFF1F\uFF01", "?"},          // then a full-width exclamation mark
      {"!!!", "!"},
      {"\u203C!", "!"},               // double exclamation mark first
      {"!?", "!"},
      {"?!", "?"},
      {"\u203C?", "!"},
      {"\u2047\uFE56\uFE16", "?"},    // double, small and vertical question marks
      {"\uFE57\uFE15", "!"},          // small and vertical exclamation marks
      {"?", "?"},                     // one code point stays
      {"\uFF01", "\uFF01"},
      {"\u203C", "\u203C"},
      {"?a", "?a"},                   // anything but a mark keeps the word
      {"a??", "a??"},
      {"...", "..."},
      {"", ""},
      {"\u2048\u2048", "\u2048\u2048"},  // the question-exclamation mark is neither
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_repeated_punct(c.word), c.folded) << c.word;
}

TEST(WordKeys, CompositeTagsSplitAtEverySeparator) {
  using Pieces = std::vector<std::string>;
  const struct {
    const char* tag;
    const char* separator;
    Pieces pieces;
  } cases[] = {
      {"A-B", "-", {"A", "B"}},
      {"A", "-", {"A"}},
      {"A--B", "-", {"A", "", "B"}},
      {"-A-", "-", {"", "A", ""}},
      {"A-B-C", "-", {"A", "B", "C"}},
      {"A::B:C", "::", {"A", "B:C"}},
      {"_", "-", {}},
      {"_", "", {}},
      {"NNS", "", {"N", "N", "S"}},
      {"Ñé", "", {"Ñ", "é"}},
      {"__", "", {"_", "_"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_composite_tag(c.tag, c.separator), c.pieces) << c.tag << " / " << c.separator;
}

TEST(WordKeys, ColumnKeysReadAsUnsignedNumbers) {
  const struct {
    const char* key;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"0", 0},
      {"10", 10},
      {"00", 0},
      {"+2", 2},
      {" \t3", 3},
      {"-1", UINT64_MAX},
      {"-0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"1 ", std::nullopt},  // nothing may follow the digits
      {"1a", std::nullopt},
      {"0x1", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_column_key(c.key), c.number) << '"' << c.key << '"';
}

struct ColumnError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(WordKeys, ColumnsMustBeNumberedWithoutGaps) {
  using Numbered = std::vector<std::pair<std::uint64_t, std::string>>;
  EXPECT_EQ((order_columns<ColumnError>(Numbered{{2, "c"}, {0, "a"}, {1, "b"}})),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE((order_columns<ColumnError>(Numbered{})).empty());
  for (const Numbered& numbered : {Numbered{{0, "a"}, {1, "b"}, {2, "c"}, {10, "d"}},
                                   Numbered{{0, "a"}, {0, "b"}}, Numbered{{1, "a"}}}) {
    try {
      order_columns<ColumnError>(numbered);
      ADD_FAILURE() << "accepted " << numbered.size() << " columns";
    } catch (const ColumnError& error) {
      EXPECT_STREQ(error.what(), "composite XPOS component keys must be contiguous");
    }
  }
}

}  // namespace
}  // namespace corvane
