/*
 * Tests the conversion between a token's spacing and its pipe-separated misc entries.
 * build_token_misc writes the entries, and normalize_misc_spacing reads them back into a
 * TokenSpec. escape_misc_spaces and unescape_misc_value encode the spacing characters, and they
 * are checked against every affected code point and a randomized round trip.
 */
#include "core/misc_spacing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "core/utf8.h"

namespace corvane {
namespace {

// One build_token_misc call: the existing misc, the spacing before and after the token, and the
// misc expected back, where nullopt means no misc at all.
struct WriteCase {
  std::optional<std::string> misc;
  std::string before, after;
  std::optional<std::string> expected;
};

TEST(MiscSpacing, BuildTokenMisc) {
  // A single space after is the default and writes nothing. No space after writes SpaceAfter=No,
  // and other spacing writes escaped SpacesAfter or SpacesBefore entries. When such entries are
  // added, all entries are sorted by byte value. Otherwise the existing order stays and only empty
  // entries are dropped, and a misc left with none becomes nullopt.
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

// One normalize_misc_spacing call: the misc read in, and the spacing and misc expected afterwards.
struct ReadCase {
  std::optional<std::string> misc;
  std::string before, after;
  std::optional<std::string> misc_after;
};

TEST(MiscSpacing, NormalizeMiscSpacing) {
  // In every case here, SpaceAfter, SpacesAfter and SpacesBefore entries are taken out of misc
  // whatever their value, and the table pins what each unusual value yields. With no spacing
  // entry, the token gets the default single space after. Keys match case-sensitively and an entry
  // without '=' is kept, as the last case shows.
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
            "a\\sb\\t\\\\\\p\\r\\n\\u00A0\\u2003");
  EXPECT_EQ(unescape_misc_value("\\x"), "\\x");
  EXPECT_EQ(unescape_misc_value("\\"), "\\");
  EXPECT_EQ(unescape_misc_value("\\u00a0"), "\\u00a0");
  EXPECT_EQ(unescape_misc_value("\\u00A"), "\\u00A");
  EXPECT_EQ(unescape_misc_value("\\u00A0\\s"), "\xC2\xA0 ");
  // Only the forms the escaping writes are read as characters: not a letter by its code, not a
  // TAB in the long form, not lower-case digits.
  EXPECT_EQ(unescape_misc_value("\\u0041\\u0009\\u202f\\u202F"),
            "\\u0041\\u0009\\u202f\xE2\x80\xAF");
  // Bytes that are not UTF-8 are copied, also where they look like the start of a space.
  EXPECT_EQ(escape_misc_spaces("\xE2\x80"), "\xE2\x80");
  // A lead byte followed by a non-continuation byte is copied as it is, and the well-formed
  // three-byte sequence after it is still escaped.
  EXPECT_EQ(escape_misc_spaces("\xC2\x41\xE3\x80\x80"), "\xC2\x41\\u3000");
  // Splitting drops empty entries at both ends and between pipes.
  EXPECT_EQ(split_misc_entries("|a||b|"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(join_misc_entries({"a", "b"}), "a|b");
}

// Every white-space, line-breaking and control character, and the characters next to them that
// stay as they are.
TEST(MiscSpacing, EveryWhiteSpaceAndControlCharacterIsEscaped) {
  std::vector<char32_t> escaped;
  for (char32_t c = 0; c < 0x20; ++c)
    if (c != U'\t' && c != U'\n' && c != U'\r') escaped.push_back(c);
  for (char32_t c = 0x7F; c <= 0xA0; ++c) escaped.push_back(c);
  for (char32_t c = 0x2000; c <= 0x200A; ++c) escaped.push_back(c);
  for (char32_t c : {0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) escaped.push_back(c);
  const char hex[] = "0123456789ABCDEF";
  for (char32_t c : escaped) {
    std::string text = "a";
    append_utf8(c, text);
    std::string expected = "a\\u";
    for (int shift = 12; shift >= 0; shift -= 4) expected += hex[(c >> shift) & 0xF];
    EXPECT_EQ(escape_misc_spaces(text), expected) << std::hex << static_cast<std::uint32_t>(c);
    // The escaped form must also read back to the original, so each case is checked as a round
    // trip.
    EXPECT_EQ(unescape_misc_value(expected), text) << std::hex << static_cast<std::uint32_t>(c);
  }
  // The neighbours of each escaped range, 0xFEFF, and a code point beyond the Basic Multilingual
  // Plane are all left unchanged.
  for (char32_t c : {0x21, 0x7E, 0xA1, 0x167F, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E, 0x2030,
                     0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x1F600}) {
    std::string text;
    append_utf8(c, text);
    EXPECT_EQ(escape_misc_spaces(text), text) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(MiscSpacing, UnescapeInvertsEscapeOnRandomStrings) {
  // Random strings over the bytes that matter: the escaped ones, backslash sequences that look
  // like escapes (hex digits among them), pieces of escaped characters and ordinary letters.
  const std::string alphabet[] = {
      "\t", "\n", "\r", " ", "\\", "|", "\xC2\xA0", "\xC2", "\xA0", "s", "t", "u", "0", "A",
      "p", "n", "a", "\xE2\x80\x83", "2", "F", "\xE2\x80\xA8", "\xE2\x80", "\xE3\x80\x80", "\x0B",
      "\x1F", "\x7F", "\xC2\x85", std::string(1, '\0')};
  // The fixed seed makes every run generate the same 20000 strings, so a failing round number can
  // be reproduced.
  std::mt19937 random(20261214);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Each string has up to 24 alphabet pieces. Joining pieces can form escape-like sequences and
    // split multibyte characters, which the round trip has to survive.
    for (int i = length(random); i > 0; --i) text += alphabet[pick(random)];
    ASSERT_EQ(unescape_misc_value(escape_misc_spaces(text)), text) << round;
  }
}

}  // namespace
}  // namespace corvane
