// Decoding text into units and cutting it into paragraphs with folded whitespace.
#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "models/text/text_units.h"

namespace corvane {
namespace {

TEST(DecodeUtf8Units, MalformedInputNamesTheOffset) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"a\xC3", 1},                 // truncated sequence
      {"\xC0\x80", 0},              // overlong
      {"\xE2\x28\xA1", 1},          // bad continuation byte
      {"\xED\xA0\x80", 0},          // surrogate
      {"\xF4\x90\x80\x80", 0},      // above U+10FFFF
      {"ab\x80", 2},                // stray continuation byte
  };
  for (const auto& [text, offset] : cases) {
    try {
      decode_utf8_units(text);
      ADD_FAILURE() << "accepted malformed input at " << offset;
    } catch (const TokenizerModelError& error) {
      EXPECT_EQ(std::string(error.what()),
                "invalid UTF-8 sequence at byte offset " + std::to_string(offset));
    }
  }
}

TEST(DecodeUtf8Units, UnitsKeepBytesCodePointAndIndex) {
  const auto units = decode_utf8_units("a\xE2\x82\xAC" "b");
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[1].bytes(), "\xE2\x82\xAC");
  EXPECT_EQ(units[1].code_point, U'\u20AC');
  EXPECT_EQ(units[0].index, 0);
  EXPECT_EQ(units[1].index, 1);
  EXPECT_EQ(units[2].index, 2);
  EXPECT_TRUE(decode_utf8_units("").empty());
}

TEST(DecodeUtf8Units, RefusesTextsBeyondThirtyTwoBitOffsets) {
  // 2^31 NUL code points: untouched anonymous pages, so nothing is really allocated.
  const std::size_t size = std::size_t{1} << 31;
  void* memory = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  const std::string_view text(static_cast<const char*>(memory), size);
  EXPECT_THROW(decode_utf8_units(text), TokenizerModelError);
  EXPECT_THROW(split_paragraphs(text, false), TokenizerModelError);
  munmap(memory, size);
}

// A paragraph as (bytes, index) pairs.
using Units = std::vector<std::pair<std::string, int>>;

Units units_of(const Paragraph& paragraph) {
  Units units;
  for (const TextUnit& unit : paragraph) units.emplace_back(std::string(unit.bytes()), unit.index);
  return units;
}

TEST(SplitParagraphs, BlankLinesFoldingAndTrimming) {
  struct Case {
    std::string text;
    bool skip_newline;
    std::vector<Units> expected;
  };
  const std::vector<Case> cases = {
      {"a\n\nb", false, {{{"a", 0}}, {{"b", 3}}}},
      {"a\n \t\nb", false, {{{"a", 0}}, {{"b", 5}}}},
      {"a\nb", false, {{{"a", 0}, {" ", 1}, {"b", 2}}}},
      {"a\nb", true, {{{"a", 0}, {"b", 2}}}},
      {"  a  b  ", false, {{{" ", 0}, {"a", 2}, {" ", 3}, {"b", 5}}}},
      {"", false, {}},
      {" \n\t\r\n  ", false, {}},
      // A C1 control other than U+0085 is no whitespace to trim, but folds to a space.
      {"a\xC2\x81", false, {{{"a", 0}, {" ", 1}}}},
      // A C1 control between two line feeds still makes a blank line.
      {"a\n\xC2\x81\nb", false, {{{"a", 0}}, {{"b", 4}}}},
      // U+0085 and U+3000 are whitespace: trimmed at the end, folded inside.
      {"a\xE3\x80\x80" "b\xC2\x85", false, {{{"a", 0}, {" ", 1}, {"b", 2}}}},
      // Three paragraphs; a single line feed at the very end changes nothing.
      {"a\n\n\n\nb\n\nc\n", false, {{{"a", 0}}, {{"b", 5}}, {{"c", 8}}}},
      // With skip_newline, a space before a dropped line feed and one after collapse.
      {"a \n b", true, {{{"a", 0}, {" ", 1}, {"b", 4}}}},
  };
  for (const Case& c : cases) {
    const auto paragraphs = split_paragraphs(c.text, c.skip_newline);
    std::vector<Units> actual;
    for (const Paragraph& paragraph : paragraphs) actual.push_back(units_of(paragraph));
    EXPECT_EQ(actual, c.expected) << "text: " << c.text;
  }
}

}  // namespace
}  // namespace corvane
