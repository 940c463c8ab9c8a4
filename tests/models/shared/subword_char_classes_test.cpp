/*
 * Checks the Unicode character-class tables behind the subword tokenizers. It first checks how the
 * tables are laid out: ranges are ascending and separated by at least one code point, the Latin-1
 * flag table agrees with each range table below 0x100, and accent entries ascend strictly. It then
 * checks the class of sample code points and the replacement found for each accented one.
 */
#include "models/shared/subword_char_classes.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Membership is a binary search, so every table must be sorted with disjoint, non-touching
// ranges; and the Latin-1 fast path must agree with the ranges it stands in for.
TEST(SubwordCharClasses, TablesAreSortedAndTheFastPathAgrees) {
  const struct {
    std::span<const CodePointRange> (*ranges)();
    detail::Latin1Class flag;
  } tables[] = {
      {detail::control_ranges, detail::kLatin1Control},
      {detail::whitespace_ranges, detail::kLatin1Whitespace},
      {detail::punctuation_ranges, detail::kLatin1Punctuation},
      {detail::letter_ranges, detail::kLatin1Letter},
      {detail::mark_ranges, detail::kLatin1Mark},
      {detail::number_ranges, detail::kLatin1Number},
  };
  for (const auto& table : tables) {
    const auto ranges = table.ranges();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_LE(ranges[i].first, ranges[i].last);
      // The +1 rejects touching ranges as well as overlapping ones: a range ending at 0x5A
      // followed by one starting at 0x5B fails.
      if (i > 0) EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1);
    }
    // All 256 Latin-1 code points are compared, so a flag bit that is set or missing where the
    // ranges say otherwise fails for that code point.
    for (char32_t c = 0; c < 0x100; ++c)
      EXPECT_EQ(in_code_point_ranges(ranges, c), (detail::latin1_classes()[c] & table.flag) != 0) << static_cast<unsigned>(c);
  }
  const auto accents = detail::accent_entries();
  // Strict order also rejects two entries for one code point.
  for (std::size_t i = 1; i < accents.size(); ++i) EXPECT_LT(accents[i - 1].code_point, accents[i].code_point);
}

TEST(SubwordCharClasses, Membership) {
  EXPECT_TRUE(is_control_char(0x00AD));    // soft hyphen, Cf
  EXPECT_TRUE(is_control_char(0x0378));    // unassigned
  EXPECT_TRUE(is_control_char(0x10FFFF));
  EXPECT_FALSE(is_control_char(U'a'));
  EXPECT_TRUE(is_unicode_whitespace(0x001C));
  EXPECT_TRUE(is_unicode_whitespace(0x3000));
  EXPECT_FALSE(is_unicode_whitespace(0x200B));
  EXPECT_TRUE(is_punctuation_char(U'@'));
  EXPECT_FALSE(is_punctuation_char(U'$'));
  EXPECT_TRUE(is_punctuation_char(0x1E95F));
  EXPECT_TRUE(is_bpe_letter(0x0301));  // a mark
  EXPECT_TRUE(is_bpe_letter(0x323AF));
  EXPECT_TRUE(is_number_char(0x1FBF9));
  EXPECT_FALSE(is_number_char(U'x'));
  EXPECT_TRUE(is_cjk_char(0x4E2D));
  EXPECT_FALSE(is_cjk_char(0xAC00));
  // A replacement may be several code points or empty, so it is compared as a whole string built
  // from the entry's pointer and length.
  const struct {
    char32_t code_point;
    std::u32string replacement;
  } accents[] = {
      {0x00C0, U"A"}, {0x212B, U"A"}, {0x2126, U"\u03A9"}, {0x3071, U"\u306F"}, {0xAC00, U"\u1100\u1161"},
      {0x1D15E, U"\U0001D157\U0001D165"}, {0x0301, U""}, {0xE01EF, U""},
  };
  for (const auto& row : accents) {
    const auto* entry = find_accent_entry(row.code_point);
    ASSERT_NE(entry, nullptr) << static_cast<unsigned>(row.code_point);
    EXPECT_EQ(std::u32string(entry->replacement, entry->length), row.replacement);
  }
  EXPECT_EQ(find_accent_entry(0xFB01), nullptr);  // compatibility forms stay
  EXPECT_EQ(find_accent_entry(U'a'), nullptr);
}

}  // namespace
}  // namespace corvane
