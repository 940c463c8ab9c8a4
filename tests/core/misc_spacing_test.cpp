#include "core/misc_spacing.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace corvane {
namespace {

struct WriteCase {
  std::optional<std::string> misc;
  std::string before, after;
  std::optional<std::string> expected;
};

TEST(MiscSpacing, BuildTokenMisc) {
  const WriteCase cases[] = {
      {std::nullopt, "", " ", std::nullopt},
      {std::nullopt, "", "  ", "SpacesAfter=\\s\\s"},
      {std::nullopt, "", "", "SpaceAfter=No"},
      {"Gloss=x", "\t", "", "Gloss=x|SpaceAfter=No|SpacesBefore=\\t"},
      {"b|a", "", " ", "b|a"},
      {"|b||a|", "", " ", "b|a"},
      {"|", "", " ", std::nullopt},
      {"", "", "", "SpaceAfter=No"},
      {std::nullopt, " ", "", "SpaceAfter=No|SpacesBefore=\\s"},
      {std::nullopt, "", "\n\xC2\xA0", "SpacesAfter=\\n\\u00A0"},
      {"Translit=x", "", "", "SpaceAfter=No|Translit=x"},
      {"z|\xC3\xA9=1|A=2", "", "", "A=2|SpaceAfter=No|z|\xC3\xA9=1"},  // bytes above 0x7F sort last
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_token_misc(c.misc, c.before, c.after), c.expected)
        << c.misc.value_or("(none)") << " / " << c.after;
}

struct ReadCase {
  std::optional<std::string> misc;
  std::string before, after;
  std::optional<std::string> misc_after;
};

TEST(MiscSpacing, NormalizeMiscSpacing) {
  const ReadCase cases[] = {
      {std::nullopt, "", " ", std::nullopt},
      {"SpaceAfter=No|SpacesAfter=\\s\\s", "", "  ", std::nullopt},
      {"SpaceAfter=No~", "", "", std::nullopt},
      {"SpaceAfter=", "", "", std::nullopt},
      {"SpaceAfter=No|SpaceAfter=Yes", "", " ", std::nullopt},
      {"SpaceAfter=\\t", "", "\t", std::nullopt},
      {"SpacesBefore=\\p", "|", " ", std::nullopt},
      {"Gloss=x|SpaceAfter=No", "", "", "Gloss=x"},
      {"spaceafter=No|SpacesAfter", "", " ", "spaceafter=No|SpacesAfter"},
  };
  for (const auto& c : cases) {
    TokenSpec token;
    token.misc = c.misc;
    normalize_misc_spacing(token);
    EXPECT_EQ(token.spaces_before, c.before) << c.misc.value_or("(none)");
    EXPECT_EQ(token.spaces_after, c.after) << c.misc.value_or("(none)");
    EXPECT_EQ(token.misc, c.misc_after) << c.misc.value_or("(none)");
  }
}

TEST(MiscSpacing, EscapesAndMalformedEscapes) {
  EXPECT_EQ(escape_misc_spaces("a b\t\\|\r\n\xC2\xA0\xE2\x80\x83"),
            "a\\sb\\t\\\\\\p\\r\\n\\u00A0\xE2\x80\x83");
  EXPECT_EQ(unescape_misc_value("\\x"), "\\x");
  EXPECT_EQ(unescape_misc_value("\\"), "\\");
  EXPECT_EQ(unescape_misc_value("\\u00a0"), "\\u00a0");
  EXPECT_EQ(unescape_misc_value("\\u00A"), "\\u00A");
  EXPECT_EQ(unescape_misc_value("\\u00A0\\s"), "\xC2\xA0 ");
  EXPECT_EQ(split_misc_entries("|a||b|"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(join_misc_entries({"a", "b"}), "a|b");
}

TEST(MiscSpacing, UnescapeInvertsEscapeOnRandomStrings) {
  // Random strings over the bytes that matter: the escaped ones, backslash sequences that look
  // like escapes, the halves of U+00A0 and ordinary letters.
  const std::string alphabet[] = {"\t",       "\n",   "\r",   " ", "\\", "|",
                                  "\xC2\xA0", "\xC2", "\xA0", "s", "t",  "u",
                                  "0",        "A",    "p",    "n", "a",  "\xE2\x80\x83"};
  std::mt19937 random(20261214);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += alphabet[pick(random)];
    ASSERT_EQ(unescape_misc_value(escape_misc_spaces(text)), text) << round;
  }
}

}  // namespace
}  // namespace corvane
