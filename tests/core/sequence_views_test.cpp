/*
 * Tests the token, word, sentence and tree sequence views over a document's storage. Views are
 * built from a storage, a start index, a signed step and a count. The tests check that indexing
 * wraps negative positions once and that reversing and slicing compose into new start, step and
 * count values. Step arithmetic must be normalised or refused rather than overflow, and membership
 * depends on the owning storage and the element's index, not on equal contents.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/document.h"
#include "document_fixtures.h"

namespace corvane {
namespace {

using testing::empty_word_spec;
using testing::expect_error;
using testing::sentence_spec;

// One sentence of ten tokens, t0 to t9, so token indices run from 0 to 9.
Document ten_token_document() {
  return Document("",
                  {sentence_spec({"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"})});
}

// Flattens a view into its token indices in iteration order so that whole selections compare in
// one assertion.
std::vector<std::uint32_t> token_indices(const TokenSequence& view) {
  std::vector<std::uint32_t> indices;
  for (const Token& token : view) indices.push_back(token.index());
  return indices;
}

TEST(SequenceViews, IndexingWrapsNegativeIndicesOnce) {
  const Document doc = ten_token_document();
  // Storage, start, step and count: this view covers tokens 0, 1 and 2.
  const TokenSequence view(doc.storage(), 0, 1, 3);
  EXPECT_EQ(view.at(-1).index(), 2u);
  EXPECT_EQ(view.at(-3).index(), 0u);
  // Only one wrap is applied: -4 on a three-element view and both int64 extremes are refused
  // rather than reduced modulo the size.
  for (std::int64_t bad :
       {std::int64_t{-4}, std::int64_t{3}, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max()})
    expect_error<std::out_of_range>([&] { view.at(bad); }, "index is outside the sequence");
}

TEST(SequenceViews, ReversalAndSlicesCompose) {
  const Document doc = ten_token_document();
  const TokenSequence view(doc.storage(), 5, 1, 3);
  const TokenSequence back = view.reversed();
  // The reversal starts at the old last element, 5 + 1 × (3 − 1) = 7, and walks back with step −1.
  EXPECT_EQ(back.start(), 7u);
  EXPECT_EQ(back.step(), -1);
  EXPECT_EQ(back.at(0).index(), 7u);
  const TokenSequence none(doc.storage(), 4, 1, 0);
  // With a count of zero there is no last element, so the reversed view keeps start 4.
  EXPECT_EQ(none.reversed().start(), 4u);
  EXPECT_EQ(none.reversed().size(), 0u);

  const TokenSequence all = doc.iter_tokens();
  // [1::3] then [::-1] of it: 7, 4, 1; then [1:] of that: 4, 1.
  const TokenSequence every_third = all.slice(1, 3, 3);
  EXPECT_EQ(token_indices(every_third), (std::vector<std::uint32_t>{1, 4, 7}));
  // A slice takes a start position, a step and a count within the view: positions 2, 1 and 0 of
  // the every-third view are tokens 7, 4 and 1.
  const TokenSequence reversed = every_third.slice(2, -1, 3);
  EXPECT_EQ(token_indices(reversed), (std::vector<std::uint32_t>{7, 4, 1}));
  EXPECT_EQ(token_indices(reversed.slice(1, 1, 2)), (std::vector<std::uint32_t>{4, 1}));
  EXPECT_EQ(token_indices(reversed.reversed()), (std::vector<std::uint32_t>{1, 4, 7}));
  // A zero-count slice may start exactly at the view's end, position 10.
  EXPECT_EQ(all.slice(10, 1, 0).size(), 0u);
  // A selection that leaves the view is refused.
  expect_error<std::out_of_range>([&] { all.slice(8, 1, 3); }, "index is outside the sequence");
}

TEST(SequenceViews, HugeStepsNeverOverflow) {
  const Document doc = ten_token_document();
  const TokenSequence all = doc.iter_tokens();
  constexpr std::int64_t kHuge = std::int64_t{1} << 62;
  // s[::2**62] keeps one element; applying it again must not multiply the steps.
  TokenSequence once = all.slice(0, kHuge, 1);
  // With one element selected the step is stored as 1 instead of 2^62, so repeating the slice
  // never multiplies steps.
  EXPECT_EQ(once.step(), 1);
  TokenSequence twice = once.slice(0, kHuge, 1);
  EXPECT_EQ(twice.step(), 1);
  EXPECT_EQ(twice.at(0).index(), 0u);
  EXPECT_EQ(twice.reversed().step(), 1);
  // Token 9 alone, taken with the most negative step; reversing one element gives the same
  // element.
  const TokenSequence last = all.slice(9, std::numeric_limits<std::int64_t>::min(), 1);
  EXPECT_EQ(last.at(0).index(), 9u);
  EXPECT_EQ(last.reversed().at(0).index(), 9u);
  // A view made with an impossible step is refused instead of overflowing.
  const TokenSequence wild(doc.storage(), 0, kHuge, 3);
  // Step 2 on top of a step of 2^62 would need 2^63, which an int64 cannot hold.
  expect_error<std::overflow_error>([&] { wild.slice(0, 2, 2); },
                                    "sequence view arithmetic overflows");
  const TokenSequence minimal(doc.storage(), 0, std::numeric_limits<std::int64_t>::min(), 2);
  // Reversing needs the negated step, and the most negative int64 has no positive counterpart.
  expect_error<std::overflow_error>([&] { minimal.reversed(); },
                                    "sequence view arithmetic overflows");
}

TEST(SequenceViews, MembershipComparesStorageAndIndex) {
  const Document doc("", {sentence_spec({"a", "b"}), sentence_spec({"c"})});
  const Document other("", {sentence_spec({"a", "b"}), sentence_spec({"c"})});
  const Token third = doc.iter_tokens().at(2);
  EXPECT_TRUE(doc.sentences().at(1).tokens().contains(third));
  EXPECT_FALSE(doc.sentences().at(0).tokens().contains(third));
  // The other document has the same texts, but its token belongs to a different storage, so it is
  // not a member.
  EXPECT_FALSE(other.iter_tokens().contains(third));
  // An empty view contains nothing, even a token from its own storage.
  EXPECT_FALSE(TokenSequence(doc.storage(), 0, 1, 0).contains(doc.iter_tokens().at(0)));
  EXPECT_TRUE(doc.sentences().contains(doc.sentences().at(1)));
  // A root word at index 0 shares the storage but is not one of the document's words.
  EXPECT_FALSE(doc.iter_words().contains(Word::root(doc.storage(), 0)));
}

TEST(SequenceViews, WordListsAreSharedBySlices) {
  SentenceSpec sentence = sentence_spec({"a", "b", "c"});
  sentence.empty_words = {empty_word_spec(3, 1, "e31"), empty_word_spec(1, 1, "e11"),
                          empty_word_spec(2, 1, "e21")};
  const Document doc("", {sentence});
  const WordSequence empty = doc.sentences().at(0).empty_words();
  const WordSequence tail = empty.slice(1, 1, 2);
  // A slice reports the same word list as its source; only its start, step and count differ.
  EXPECT_EQ(tail.list(), empty.list());
  // Empty words keep the order they were given in, not their id order, so position 1 of the source
  // is e11.
  EXPECT_EQ(tail.at(0).text(), "e11");
  EXPECT_EQ(tail.reversed().at(0).text(), "e21");
  EXPECT_TRUE(empty.contains(tail.at(1)));
  // words() holds only the regular words, while all_words() also holds the empty words.
  EXPECT_FALSE(doc.sentences().at(0).words().contains(tail.at(1)));
  EXPECT_TRUE(doc.sentences().at(0).all_words().contains(tail.at(1)));
  EXPECT_EQ(doc.iter_words().size(), 3u);  // regular words only
}

TEST(SequenceViews, IteratorsStopAtTheirCount) {
  const Document doc = ten_token_document();
  auto iterator = doc.iter_tokens().slice(8, 1, 2).iter();
  EXPECT_EQ(iterator.next()->index(), 8u);
  EXPECT_EQ(iterator.next()->index(), 9u);
  // Once the count of two is used up, next() keeps returning nullopt.
  EXPECT_EQ(iterator.next(), std::nullopt);
  EXPECT_EQ(iterator.next(), std::nullopt);
}

TEST(SequenceViews, TreeChildrenCompareByNode) {
  const ConstituencyTree leaf("a");
  const ConstituencyTree tree("S", {leaf, ConstituencyTree("b")});
  const TreeSequence children = tree.children();
  EXPECT_TRUE(children.contains(leaf));
  // A new tree with the same label is a different node, so it is not a member.
  EXPECT_FALSE(children.contains(ConstituencyTree("a")));
  EXPECT_EQ(children.at(-2), leaf);
  // Tree views use their own message for an index out of range.
  expect_error<std::out_of_range>([&] { children.at(2); }, "tree index is outside the sequence");
  EXPECT_EQ(children.reversed().at(0).label(), "b");
  EXPECT_EQ(leaf.children().size(), 0u);
}

}  // namespace
}  // namespace corvane
