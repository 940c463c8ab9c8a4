#include "core/utf8.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace corvane {
namespace {

struct DecodeFailure {
  std::string bytes;
  std::size_t offset;
};

TEST(Utf8, MalformedInputFailsAtTheOffendingByte) {
  const DecodeFailure cases[] = {
      {"\xC0\x80", 0},          // overlong
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF8", 0},              // invalid lead byte
      {"\x80", 0},              // lone continuation byte
      {"a\xE2\x82", 1},         // truncated: too short is found before any bad byte
      {"\xE2\x28\xA1", 1},      // the second byte is no continuation byte
      {"\xE2\x28", 0},          // too short counts before the bad byte
      {"ok\xC1\xBF", 2},        // overlong two-byte form
      {"\xF0\x8F\xBF\xBF", 0},  // overlong four-byte form
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.bytes)) << "case at offset " << c.offset;
    try {
      decode_utf8(c.bytes);
      ADD_FAILURE() << "accepted bytes of case at offset " << c.offset;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "invalid UTF-8 sequence at byte offset " + std::to_string(c.offset));
    }
  }
}

TEST(Utf8, DecodesAndEncodesEveryLengthAndTheLimits) {
  const std::u32string expected = {U'a', 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF,
                                   0x10000, 0x10FFFF};
  std::string encoded;
  for (char32_t c : expected) append_utf8(c, encoded);
  EXPECT_EQ(encoded.size(), 1u + 1 + 2 + 2 + 3 + 3 + 3 + 3 + 4 + 4);
  const auto decoded = decode_utf8(encoded);
  EXPECT_EQ(std::u32string(decoded.begin(), decoded.end()), expected);
  EXPECT_TRUE(decode_utf8("").empty());
  EXPECT_TRUE(is_valid_utf8(encoded));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace corvane
