/*
 * Checks the storage under a Document: the StringPool that interns strings to ids, the
 * CodePointIndex that maps code points to UTF-8 byte offsets and rejects malformed text, and
 * document text, language and equality rules.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/document.h"
#include "document_fixtures.h"

namespace corvane {
namespace {

using testing::expect_error;

// The empty string holds id 0 and counts toward size, while kAbsentString lies outside the pool.
// at() and get_list() refuse kAbsentString, and get() reads it as absent. Ids here run 0 to 2.
TEST(StringPool, InternsOnceAndReadsByTheRuleOfItsColumn) {
  StringPool pool;
  EXPECT_EQ(pool.intern(""), 0u);
  const PoolId tag = pool.intern("NOUN");
  EXPECT_EQ(pool.intern("NOUN"), tag);
  EXPECT_NE(pool.intern("VERB"), tag);
  EXPECT_EQ(pool.intern_optional(std::nullopt), kAbsentString);
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.at(tag), "NOUN");
  EXPECT_EQ(pool.get(kAbsentString), std::nullopt);
  EXPECT_EQ(pool.get(tag), "NOUN");
  expect_error<std::out_of_range>([&] { pool.at(kAbsentString); },
                                  "invalid string pool identifier");
  expect_error<std::out_of_range>([&] { pool.get(3); }, "invalid string pool identifier");
  expect_error<std::out_of_range>(
      [&] {
        pool.get_list({tag, kAbsentString});
      },
      "invalid string pool identifier");
}

TEST(StringPool, KeepsEveryStringThroughGrowth) {
  StringPool pool;
  // Because id 0 is the empty string, string i gets id i + 1, and the id is the same when asked
  // again after growth.
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(pool.intern(std::to_string(i)), i + 1u);
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(pool.intern(std::to_string(i)), i + 1u);
  EXPECT_EQ(pool.at(4321), "4320");
}

TEST(StringPool, AFullPoolRefusesNewStringsAndChangesNothing) {
  // The capacity counts the empty string, so a and b fill it.
  StringPool pool(3);
  pool.intern("a");
  pool.intern("b");
  expect_error<std::overflow_error>([&] { pool.intern("c"); }, "the document string pool is full");
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.intern("a"), 1u);  // present strings are still found
}

TEST(CodePointIndex, OffsetsAndSlices) {
  const CodePointIndex accented("a\xC3\xA9");
  EXPECT_EQ(accented.size(), 2u);
  // The offsets give each code point's byte start plus the end: 0, 1 and 3 for a one-byte and a
  // two-byte code point.
  EXPECT_EQ(accented.offsets(), (std::vector<std::uint64_t>{0, 1, 3}));

  const CodePointIndex word("ab");
  // Bounds are code points; equal bounds give an empty string, and a reversed or past-the-end
  // range throws.
  EXPECT_EQ(word.slice(0, 1), "a");
  EXPECT_EQ(word.slice(1, 1), "");
  expect_error<std::out_of_range>([&] { word.slice(1, 0); },
                                  "code point slice is outside the document");
  expect_error<std::out_of_range>([&] { word.slice(0, 3); },
                                  "code point slice is outside the document");
}

TEST(CodePointIndex, RejectsMalformedTextAtTheOffendingByte) {
  const std::pair<std::string, int> cases[] = {
      {"\xC0\x80", 0}, {"\xED\xA0\x80", 0}, {"\xF4\x90\x80\x80", 0},
      {"\x80", 0},     {"a\xE2\x82", 1},    {"\xE2\x28\xA1", 1},
  };
  for (const auto& [bytes, offset] : cases) {
    expect_error<std::invalid_argument>(
        [&] { Document{bytes}; },
        "invalid UTF-8 sequence at byte offset " + std::to_string(offset));
  }
}

TEST(Document, EmptyTextAndByteOffsets) {
  const Document empty;
  EXPECT_EQ(empty.codepoint_count(), 0u);
  // An index equal to the code point count maps to the byte length; one past it throws.
  EXPECT_EQ(empty.byte_offset(0), 0u);
  expect_error<std::out_of_range>([&] { empty.byte_offset(1); },
                                  "code point index is outside the document");
  EXPECT_EQ(empty.sentences().size(), 0u);
  EXPECT_EQ(empty.num_tokens(), 0u);
  EXPECT_EQ(empty.num_words(), 0u);
  EXPECT_EQ(empty.lang(), std::nullopt);

  const Document accented("a\xC3\xA9");
  EXPECT_EQ(accented.codepoint_count(), 2u);
  EXPECT_EQ(accented.byte_offset(1), 1u);
  EXPECT_EQ(accented.byte_offset(2), 3u);
}

TEST(Document, LanguageEqualityAndStorageWrapping) {
  Document doc("text");
  doc.set_lang("");
  // The empty language is interned as id 0 and stays distinct from no language.
  EXPECT_EQ(doc.storage()->lang, 0u);
  EXPECT_EQ(doc.lang(), "");
  doc.set_lang("de");
  EXPECT_EQ(doc.lang(), "de");
  doc.set_lang(std::nullopt);
  EXPECT_EQ(doc.lang(), std::nullopt);

  // Equality follows the storage: a wrapper of the same storage is equal, and a new document with
  // the same text is not.
  EXPECT_TRUE(Document::from_storage(doc.storage()) == doc);
  EXPECT_FALSE(Document("text") == doc);
  expect_error<std::invalid_argument>([] { Document::from_storage(nullptr); },
                                      "a document storage pointer cannot be null");
}

}  // namespace
}  // namespace corvane
