#include "core/unicode_case.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/unicode_case_tables.h"
#include "core/utf8.h"

namespace corvane {
namespace {

std::string utf8(std::u32string_view code_points) {
  std::string out;
  for (char32_t c : code_points) append_utf8(c, out);
  return out;
}

struct CaseRow {
  std::u32string text;
  std::u32string lower;
  std::u32string upper;
  bool is_lower;
  bool is_upper;
};

TEST(UnicodeCase, MapsAndTestsCodePointsWithoutContext) {
  const CaseRow rows[] = {
      {U"", U"", U"", false, false},
      {U"123", U"123", U"123", false, false},
      {U"--", U"--", U"--", false, false},
      {U"A1", U"a1", U"A1", false, true},
      {U"a1", U"a1", U"A1", true, false},
      {U"Ab", U"ab", U"AB", false, false},
      // Other_Lowercase ordinal indicators: lower, and their own mappings.
      {U"\u00AA\u00BA", U"\u00AA\u00BA", U"\u00AA\u00BA", true, false},
      // Other_Uppercase Roman numeral eight.
      {U"\u2167", U"\u2177", U"\u2167", false, true},
      // A titlecase digraph is cased but neither lower nor upper.
      {U"\u01C5", U"\u01C6", U"\u01C4", false, false},
      {U"\u0130", U"i\u0307", U"\u0130", false, true},
      {U"\u00DF", U"\u00DF", U"SS", true, false},
      {U"\u0390", U"\u0390", U"\u0399\u0308\u0301", true, false},
      // No final-sigma rule: capital sigma always lowers to the medial form.
      {U"\u0391\u03A3", U"\u03B1\u03C3", U"\u0391\u03A3", false, true},
      // Greek capitals with prosgegrammeni: their SpecialCasing lowercase is one code point, so
      // the pair table serves them.
      {U"\u1F88\u1FBC\u1FFC", U"\u1F80\u1FB3\u1FF3", U"\u1F08\u0399\u0391\u0399\u03A9\u0399", false, false},
      // Letters added after Unicode 15 are not cased here.
      {U"\uA7CB\u1C89\U00010D50", U"\uA7CB\u1C89\U00010D50", U"\uA7CB\u1C89\U00010D50", false, false},
      // Four-byte cased letters (Deseret).
      {U"\U00010400", U"\U00010428", U"\U00010400", false, true},
  };
  for (const auto& row : rows) {
    const std::string text = utf8(row.text);
    SCOPED_TRACE(text);
    EXPECT_EQ(unicode_lower(text), utf8(row.lower));
    EXPECT_EQ(unicode_upper(text), utf8(row.upper));
    EXPECT_EQ(unicode_islower(text), row.is_lower);
    EXPECT_EQ(unicode_isupper(text), row.is_upper);
  }
}

TEST(UnicodeCase, RejectsMalformedInputWithTheOffset) {
  const std::string bad = "ab\xC0\x80";
  for (auto* function : {+[](std::string_view t) { return unicode_lower(t); },
                         +[](std::string_view t) { return unicode_upper(t); }}) {
    try {
      function(bad);
      ADD_FAILURE() << "accepted malformed input";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid UTF-8 sequence at byte offset 2");
    }
  }
  EXPECT_THROW(unicode_islower("\xED\xA0\x80"), std::invalid_argument);
  EXPECT_THROW(unicode_isupper("A\x80"), std::invalid_argument);
}

// The lookups rely on sorted tables of disjoint entries, and the two tables of one direction
// must never share a code point.
TEST(UnicodeCase, TablesAreSortedAndDisjoint) {
  for (const auto ranges : {detail::cased_ranges(), detail::lowercase_ranges(),
                            detail::uppercase_ranges()}) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_LE(ranges[i].first, ranges[i].last);
      if (i > 0) EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1) << "ranges touch at " << i;
    }
  }
  const auto check = [](auto pairs, auto specials) {
    for (std::size_t i = 1; i < pairs.size(); ++i) EXPECT_LT(pairs[i - 1].code_point, pairs[i].code_point);
    for (std::size_t i = 1; i < specials.size(); ++i)
      EXPECT_LT(specials[i - 1].code_point, specials[i].code_point);
    for (const auto& special : specials) {
      EXPECT_GE(special.length, 2);
      EXPECT_LE(special.length, 3);
      for (const auto& pair : pairs) EXPECT_NE(pair.code_point, special.code_point);
    }
  };
  check(detail::lowercase_pairs(), detail::lowercase_specials());
  check(detail::uppercase_pairs(), detail::uppercase_specials());
}

TEST(UnicodeNormalization, FoldsCompatibilityFormsAndCase) {
  EXPECT_EQ(normalize_nfkc_casefold("\xEF\xAC\x81"), "fi");            // U+FB01
  EXPECT_EQ(normalize_nfkc_casefold("Stra\xC3\x9F" "e"), "strasse");   // Straße
  EXPECT_EQ(normalize_nfkc_casefold("\xE2\x85\xA8"), "ix");            // U+2168
  EXPECT_EQ(normalize_nfkc_casefold("E\xCC\x81"), "\xC3\xA9");         // composed again
  EXPECT_EQ(normalize_nfkc_casefold(""), "");
  // Malformed input is not rejected: ICU replaces it.
  EXPECT_EQ(normalize_nfkc_casefold("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace corvane
