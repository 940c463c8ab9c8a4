#include "core/quoted_input.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

struct QuotingCase {
  const char* what;
  std::string input;
  std::string quoted;  // what Python's repr() writes for the same str
};

TEST(QuotedInput, EscapesAndQuotesAsReprDoes) {
  const QuotingCase cases[] = {
      {"plain", "cat", "'cat'"},
      {"an apostrophe takes double quotes", "don't", "\"don't\""},
      {"both quotes", "it's \"x\"", "'it\\'s \"x\"'"},
      {"backslash", "a\\b", "'a\\\\b'"},
      {"tab, line feed, carriage return", "a\tb\nc\r", "'a\\tb\\nc\\r'"},
      {"terminal escape", "\x1b[2J", "'\\x1b[2J'"},
      {"NUL", std::string("a\0b", 3), "'a\\x00b'"},
      {"DEL", "\x7f", "'\\x7f'"},
      {"no-break space (Zs)", "\u00a0", "'\\xa0'"},
      {"next line (Cc)", "\u0085", "'\\x85'"},
      {"line separator (Zl)", "a\u2028b", "'a\\u2028b'"},
      {"zero-width space (Cf)", "\u200b", "'\\u200b'"},
      {"private use (Co)", "\ue000", "'\\ue000'"},
      {"unassigned (Cn)", "\u0378", "'\\u0378'"},
      {"language tag (Cf) beyond the BMP", "\U000e0001", "'\\U000e0001'"},
      {"printable letters, ideographs and emoji", "\u00e9\u4e2d\U0001f600 x",
       "'\u00e9\u4e2d\U0001f600 x'"},
      {"empty", "", "''"},
  };
  // Each failure carries its case's label, so one run reports every mismatching case.
  for (const auto& c : cases) EXPECT_EQ(quoted_input(c.input), c.quoted) << c.what;
}

TEST(QuotedInput, BytesThatStartNoCharacterShowAsHexEach) {
  EXPECT_EQ(quoted_input("a\xff" "b"), "'a\\xffb'");
  EXPECT_EQ(quoted_input("\xe4\xb8"), "'\\xe4\\xb8'");          // cut off by the end
  EXPECT_EQ(quoted_input("\xed\xa0\x80"), "'\\xed\\xa0\\x80'");  // an encoded surrogate
  EXPECT_EQ(quoted_input("\xc0\xaf"), "'\\xc0\\xaf'");          // overlong
}

TEST(QuotedInput, LongInputShowsItsFirstSixtyCharactersAndItsLength) {
  const std::string sixty(60, 'z');
  EXPECT_EQ(quoted_input(sixty), "'" + sixty + "'");
  // One character past sixty is enough to cut: 61 z's show the first sixty, then the ellipsis and
  // the count.
  EXPECT_EQ(quoted_input(sixty + "y"), "'" + sixty + "'\u2026 (61 characters)");
  EXPECT_EQ(quoted_input(std::string(100'007, 'z')), "'" + sixty + "'\u2026 (100,007 characters)");
  EXPECT_EQ(shown_input(std::string(1'234'567, '9')), std::string(60, '9') + "\u2026 (1,234,567 characters)");
  // Characters are counted as code points, not bytes.
  std::string accented;
  for (int i = 0; i < 61; ++i) accented += "\u00e9";
  // Each é is two bytes in UTF-8, so the first sixty characters are the first 120 bytes.
  EXPECT_EQ(quoted_input(accented), "'" + accented.substr(0, 120) + "'\u2026 (61 characters)");
  // Escapes count with their width: fifteen \x1b fill the sixty characters.
  std::string escapes;
  for (int i = 0; i < 20; ++i) escapes += "\x1b";
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += "\\x1b";
  // Each \x1b shows as four characters, so fifteen of them make sixty and the other five are
  // dropped, while the count still reports all 20 input characters.
  EXPECT_EQ(quoted_input(escapes), "'" + fifteen + "'\u2026 (20 characters)");
}

TEST(QuotedInput, ShownInputEscapesWithoutQuotes) {
  EXPECT_EQ(shown_input("don't\n"), "don't\\n");
  EXPECT_EQ(shown_input("Name\x1b"), "Name\\x1b");
}

}  // namespace
}  // namespace corvane
