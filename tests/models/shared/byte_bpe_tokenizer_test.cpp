/*
 * Tests ByteBPETokenizer and its byte-level helpers: the byte alphabet, the pre-tokenizer chunks,
 * rank-ordered merges, the optional prefix space, word-list encoding with word ids, the shared
 * cache, UTF-8 checks and the constructor's vocabulary checks. The helpers build vocabularies with
 * known ids so that tokens can be read back as strings.
 */
#include "models/shared/byte_bpe_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/utf8.h"

namespace corvane {
namespace {

using Tokens = std::vector<std::string>;
using Merges = std::vector<std::pair<std::string, std::string>>;

// Spells raw bytes the way vocabulary entries and merges name them: each byte goes through
// byte_symbol and the code point is appended as UTF-8, so a symbol above 127 takes several bytes.
std::string symbols(std::string_view bytes) {
  std::string out;
  for (const char byte : bytes) append_utf8(byte_symbol(static_cast<unsigned char>(byte)), out);
  return out;
}

// The special tokens, the 256 byte symbols, then `extra` tokens (written as symbol strings).
Tokens vocabulary_with(const Tokens& extra) {
  // The specials come first, so <unk>, <s> and </s> get ids 0, 1 and 2, byte b gets id 3 + b, and
  // the first extra token gets id 259.
  Tokens vocabulary = {"<unk>", "<s>", "</s>"};
  for (unsigned byte = 0; byte < 256; ++byte) vocabulary.push_back(symbols(std::string(1, static_cast<char>(byte))));
  vocabulary.insert(vocabulary.end(), extra.begin(), extra.end());
  return vocabulary;
}

ByteBPETokenizer make(const Tokens& vocabulary, const Merges& merges = {}, bool add_prefix_space = false) {
  return ByteBPETokenizer(vocabulary, merges, "<unk>", "<s>", "</s>", add_prefix_space);
}

// vocabulary.at throws if an id falls outside the vocabulary.
Tokens tokens_of(const ByteBPETokenizer& tokenizer, const Tokens& vocabulary, std::string_view text) {
  Tokens out;
  for (const auto id : tokenizer.tokenize(text)) out.push_back(vocabulary.at(id));
  return out;
}

// split_byte_level yields begin and end byte offsets, with end exclusive, and these are cut into
// chunk texts here.
Tokens chunks_of(std::string_view text) {
  Tokens out;
  for (const auto& [begin, end] : split_byte_level(text)) out.emplace_back(text.substr(begin, end - begin));
  return out;
}

// Bytes such as '!' and 255 keep their own code point, while 0, space, 127, 160 and 173 move to
// code points from 0x100 upward, in byte order.
TEST(ByteBPETokenizer, ByteAlphabet) {
  EXPECT_EQ(byte_symbol('!'), U'!');
  EXPECT_EQ(byte_symbol(0), 0x100);
  EXPECT_EQ(byte_symbol(' '), 0x120);
  EXPECT_EQ(byte_symbol(127), 0x121);
  EXPECT_EQ(byte_symbol(160), 0x142);
  EXPECT_EQ(byte_symbol(173), 0x143);
  EXPECT_EQ(byte_symbol(255), 0xFF);
}

TEST(ByteBPETokenizer, PreTokenizerChunks) {
  struct Row {
    std::string text;
    Tokens chunks;
  };
  const Row rows[] = {
      {" hello", {" hello"}},
      {"hello world", {"hello", " world"}},
      // A whitespace run stays whole and keeps its last space.
      {"a  b", {"a", "  ", "b"}},
      {"a\n b", {"a", "\n ", "b"}},
      {"a \t b", {"a", " \t ", "b"}},
      {"don't", {"don", "'t"}},
      {"DON'T", {"DON", "'", "T"}},  // contractions are lower case only
      {"it's!!", {"it", "'s", "!!"}},
      {"we'll've", {"we", "'ll", "'ve"}},
      {" 's", {" '", "s"}},  // a space never joins a contraction
      {"'", {"'"}},
      {"abc123", {"abc", "123"}},
      {"x\u00B2!?", {"x", "\u00B2", "!?"}},  // superscript two is a number
      {"e\u0301t\u0915\u093F", {"e\u0301t\u0915\u093F"}},  // marks count as letters
      {"!!'s", {"!!'", "s"}},  // inside a run of symbols the quote is no contraction
      {"\u4E2D\u6587 ok", {"\u4E2D\u6587", " ok"}},
      {"", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(chunks_of(row.text), row.chunks) << row.text;
}

TEST(ByteBPETokenizer, MergesByRank) {
  const Tokens vocabulary = vocabulary_with({"he", "hel", "lo", "aa", "ab", "bc"});
  const auto hello = make(vocabulary, {{"h", "e"}, {"he", "l"}, {"l", "o"}});
  // For "hello", the rank 0 merge (h, e) comes first and (he, l) then builds "hel"; (l, o) joins
  // the last two letters.
  EXPECT_EQ(tokens_of(hello, vocabulary, "hello"), (Tokens{"hel", "lo"}));
  const auto pairs = make(vocabulary, {{"a", "a"}});
  EXPECT_EQ(tokens_of(pairs, vocabulary, "aaaa"), (Tokens{"aa", "aa"}));
  // A single pair rule merges non-overlapping pairs from the left, so "aaaa" gives two "aa" and
  // "aaa" leaves the last "a" alone.
  EXPECT_EQ(tokens_of(pairs, vocabulary, "aaa"), (Tokens{"aa", "a"}));
  // The repeated pair (a, b) keeps rank 0 and so wins over (b, c).
  const auto repeated = make(vocabulary, {{"a", "b"}, {"b", "c"}, {"a", "b"}});
  EXPECT_EQ(tokens_of(repeated, vocabulary, "abc"), (Tokens{"ab", "c"}));
  const auto reversed = make(vocabulary, {{"b", "c"}, {"a", "b"}});
  // Listing (b, c) first flips the result, so merges follow the rank order of the list, not where
  // the pairs sit in the text.
  EXPECT_EQ(tokens_of(reversed, vocabulary, "abc"), (Tokens{"a", "bc"}));
  // Bytes of a multi-byte character and spaces are merged as their symbols.
  EXPECT_EQ(tokens_of(hello, vocabulary, "h\u00E9 hello"),
            (Tokens{"h", symbols("\xC3"), symbols("\xA9"), symbols(" "), "hel", "lo"}));
}

TEST(ByteBPETokenizer, PrefixSpaceAndWordLists) {
  const Tokens vocabulary = vocabulary_with({symbols(" ") + "a", "ab"});
  const Merges merges = {{symbols(" "), "a"}, {"a", "b"}};
  const auto plain = make(vocabulary, merges);
  const auto prefixed = make(vocabulary, merges, true);
  // With add_prefix_space, "a" is tokenized as " a". A text that already starts with a space or a
  // tab gets no added space.
  EXPECT_EQ(prefixed.tokenize("a"), plain.tokenize(" a"));
  EXPECT_EQ(prefixed.tokenize(" a"), plain.tokenize(" a"));  // no second space
  EXPECT_EQ(prefixed.tokenize("\ta"), plain.tokenize("\ta"));
  EXPECT_TRUE(prefixed.tokenize("").empty());

  // Every word of a list is encoded on its own, so each gets its space; the empty word leaves
  // no trace.
  const auto encoding = prefixed.encode({"a", "", "ab"}, true);
  // Id 259 is the space symbol followed by "a". Each word gets its own space, and (space, a) has
  // rank 0, so " ab" becomes 259 then 3 + 'b' instead of "ab". The empty word adds nothing; <s> is
  // 1 and </s> is 2.
  const std::int64_t space_a = 259;
  const std::int64_t b = 3 + 'b';
  EXPECT_EQ(encoding.input_ids, (std::vector<std::int64_t>{1, space_a, space_a, b, 2}));
  // Specials carry word id -1, and the empty word at index 1 has no tokens, so index 1 never
  // appears.
  EXPECT_EQ(encoding.word_ids, (std::vector<std::int64_t>{-1, 0, 2, 2, -1}));
  EXPECT_EQ(plain.encode({"a", ""}, true).word_ids, (std::vector<std::int64_t>{-1, 0, -1}));
  EXPECT_EQ(plain.vocabulary_size(), vocabulary.size());
}

TEST(ByteBPETokenizer, SharesOneCacheBetweenTextsAndWords) {
  const Tokens vocabulary = vocabulary_with({});
  const auto tokenizer = make(vocabulary);
  tokenizer.tokenize("same");
  tokenizer.encode({"same", "other"}, false);
  // The cache holds two entries, so encode found the "same" that tokenize had already cached, and
  // "other" added the second.
  EXPECT_EQ(tokenizer.cache_size(), 2u);
}

TEST(ByteBPETokenizer, RejectsInvalidUtf8) {
  const Tokens vocabulary = vocabulary_with({});
  const auto prefixed = make(vocabulary, {}, true);
  try {
    prefixed.tokenize("ab\xFF");
    ADD_FAILURE() << "accepted invalid UTF-8";
  } catch (const SubwordError& e) {
    // The offset is that of the text as given, not of the text with its added space.
    EXPECT_STREQ(e.what(), "invalid UTF-8 sequence at byte offset 2");
  }
  // A bad sequence in any word of a list fails the whole encode; here the second word is a lone
  // lead byte.
  EXPECT_THROW(make(vocabulary).encode({"ok", "\xC3"}, true), SubwordError);
  // The failed call cached nothing, not even the valid "ab" before the bad byte.
  EXPECT_EQ(prefixed.cache_size(), 0u);
}

TEST(ByteBPETokenizer, ConstructionChecks) {
  const Tokens full = vocabulary_with({"ab"});
  Tokens without_byte_zero = full;
  // Removes the symbol of byte 0, which ByteAlphabet pins at U+0100.
  without_byte_zero.erase(std::find(without_byte_zero.begin(), without_byte_zero.end(), "\u0100"));
  Tokens duplicated = full;
  duplicated.push_back("ab");
  struct Row {
    Tokens vocabulary;
    Merges merges;
    std::string message;
  };
  // A vocabulary that lacks several tokens reports them in this order: <unk>, then </s>, then the
  // byte symbols. A merge needs both of its parts and their concatenation in the vocabulary.
  const Row rows[] = {
      {{}, {}, "byte-level BPE vocabulary cannot be empty"},
      {duplicated, {}, "byte-level BPE vocabulary contains a duplicate token"},
      {{"<s>", "</s>"}, {}, "byte-level BPE vocabulary is missing token: <unk>"},
      {{"<unk>", "<s>"}, {}, "byte-level BPE vocabulary is missing token: </s>"},
      {without_byte_zero, {}, "byte-level BPE vocabulary is missing token: \u0100"},
      {full, {{"a", "zz"}}, "byte-level BPE vocabulary is missing token: zz"},
      {full, {{"b", "a"}}, "byte-level BPE vocabulary is missing token: ba"},
  };
  for (const auto& row : rows) {
    try {
      make(row.vocabulary, row.merges);
      ADD_FAILURE() << "accepted: " << row.message;
    } catch (const SubwordError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
  // The factory takes the constructor's arguments and accepts the merge (a, b), because "ab" is
  // present.
  EXPECT_NO_THROW(make_byte_bpe_tokenizer(full, {{"a", "b"}}, "<unk>", "<s>", "</s>", false));
}

}  // namespace
}  // namespace corvane
