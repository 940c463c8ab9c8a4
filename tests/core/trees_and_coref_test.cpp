/*
 * Tests two parts of the document model: constituency trees, and the coreference chains a Document
 * attaches to its words. The tree tests build trees from labels and child lists, then check their
 * shape, leaf labels, bracketed text and equality, and that from_node rejects null nodes. One test
 * builds a million-level chain to check counting, printing and release at that depth. The coref
 * tests check that CorefMention and CorefChain validate their own fields, and that set_coref flags
 * the first and last covered word of each mention. They also check that a failing set_coref keeps
 * whatever it attached before the failure.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/document.h"
#include "document_fixtures.h"

namespace corvane {
namespace {

using testing::empty_word_spec;
using testing::expect_error;
using testing::sentence_spec;

// A preterminal has exactly one child, and that child is a leaf. np qualifies; vp does not, with
// two leaves; s does not, with non-leaf children. to_string writes a leaf as its bare label and
// any other node as "(label child child ...)".
TEST(ConstituencyTree, ShapesLeavesAndText) {
  const ConstituencyTree np("NP", {ConstituencyTree("Ann")});
  const ConstituencyTree vp("VP", {ConstituencyTree("sees"), ConstituencyTree("Bob")});
  const ConstituencyTree s("S", {np, vp});
  EXPECT_TRUE(np.is_preterminal());
  EXPECT_FALSE(vp.is_preterminal());
  EXPECT_FALSE(s.is_preterminal());
  EXPECT_TRUE(s.children().at(0).children().at(0).is_leaf());
  EXPECT_EQ(s.leaf_labels(), (std::vector<std::string>{"Ann", "sees", "Bob"}));
  EXPECT_EQ(s.leaf_count(), 3u);
  EXPECT_EQ(s.to_string(), "(S (NP Ann) (VP sees Bob))");
  EXPECT_EQ(ConstituencyTree(
                "ROOT", {ConstituencyTree("S", {ConstituencyTree("a"), ConstituencyTree("b")})})
                .to_string(),
            "(ROOT (S a b))");

  const ConstituencyTree leaf("dog");
  EXPECT_TRUE(leaf.is_leaf());
  EXPECT_FALSE(leaf.is_preterminal());
  EXPECT_EQ(leaf.leaf_labels(), std::vector<std::string>{"dog"});
  EXPECT_EQ(leaf.leaf_count(), 1u);
  EXPECT_EQ(leaf.to_string(), "dog");

  // The first comparison holds because s's first child shares np's node. A separately built tree
  // with the same labels and shape compares unequal, so equality here goes by node identity.
  EXPECT_TRUE(s.children().at(0) == np);
  EXPECT_FALSE(ConstituencyTree("NP", {ConstituencyTree("Ann")}) == np);
  expect_error<std::invalid_argument>([] { ConstituencyTree::from_node(nullptr); },
                                      "a constituency tree node cannot be null");
  // The null child passes TreeNode construction; the null-node error only comes once from_node and
  // to_string reach it.
  auto broken =
      std::make_shared<TreeNode>("X", std::vector<std::shared_ptr<const TreeNode>>{nullptr});
  expect_error<std::invalid_argument>([&] { ConstituencyTree::from_node(broken).to_string(); },
                                      "a constituency tree node cannot be null");
}

TEST(ConstituencyTree, AMillionLevelsDeepNeitherRecursesNorOverflows) {
  constexpr int kDepth = 1'000'000;
  ConstituencyTree tree("leaf");
  // Each assignment wraps the previous tree as the only child of a new "X" node, and the new
  // parent keeps the old tree alive.
  for (int i = 0; i < kDepth; ++i) tree = ConstituencyTree("X", {tree});
  EXPECT_EQ(tree.leaf_count(), 1u);
  EXPECT_EQ(tree.leaf_labels(), std::vector<std::string>{"leaf"});
  const std::string text = tree.to_string();
  // Each level adds "(X " and a closing ")", which is 4 characters, and the innermost "leaf" adds
  // 4 more. For a depth of 2 that gives "(X (X leaf))", 12 characters.
  EXPECT_EQ(text.size(), 4u * kDepth + 4u);
  EXPECT_EQ(text.substr(0, 6), "(X (X ");
  // Destroying the chain happens here, when the last handle goes.
  Document doc("", {sentence_spec({"a"})});
  doc.sentences().at(0).set_constituency(tree);
  // After this assignment the sentence holds the only handle to the chain, so the next line
  // releases it.
  tree = ConstituencyTree("other");
  doc.sentences().at(0).set_constituency(std::nullopt);
}

// parent holds the same subtree twice; ending parent's scope must leave the subtree intact for the
// print after the block.
TEST(ConstituencyTree, SharedSubtreesSurviveTheirParents) {
  const ConstituencyTree shared("NP", {ConstituencyTree("it")});
  {
    const ConstituencyTree parent("S", {shared, shared});
    EXPECT_EQ(parent.to_string(), "(S (NP it) (NP it))");
  }
  EXPECT_EQ(shared.to_string(), "(NP it)");
}

// A representative index must name one of the chain's mentions: 2 fails with two mentions, and so
// does -1. Leaving the argument out gives no representative.
TEST(Coref, ValuesCheckTheirOwnFields) {
  expect_error<std::invalid_argument>([] { CorefMention(-1, {0}, {1}); },
                                      "a coreference mention sentence index cannot be negative");
  const CorefMention mention(0, {0}, {1});
  expect_error<std::invalid_argument>([&] { CorefChain(-1, {mention}, "x", 5); },
                                      "a coreference chain index cannot be negative");
  expect_error<std::invalid_argument>(
      [&] {
        CorefChain(0, {mention, mention}, "x", 2);
      },
      "the representative coreference mention index is invalid");
  expect_error<std::invalid_argument>([&] { CorefChain(0, {mention}, "x", -1); },
                                      "the representative coreference mention index is invalid");
  EXPECT_EQ(CorefChain(0, {mention, mention}, "x").representative_index(), std::nullopt);
}

// One attachment of one word: the word's text and its three flags. The defaulted == lets whole
// lists be compared.
struct Attached {
  std::string word;
  bool start, end, representative;
  bool operator==(const Attached&) const = default;
};

// Walks sentences in order, all_words within each sentence (empty words among the regular ones),
// and each word's attachments in order.
std::vector<Attached> attachments_of(const Document& doc) {
  std::vector<Attached> found;
  for (const Sentence& sentence : doc.sentences())
    for (const Word& word : sentence.all_words())
      for (const CorefAttachment& a : word.coref_chains())
        found.push_back({word.text(), a.is_start(), a.is_end(), a.is_representative()});
  return found;
}

// Mention {1}-{3} covers w2 and w3 (end exclusive), so w2 gets the start flag and w3 the end flag.
// {2,1}-{2,1} names empty word 2.1, which is both start and end. {0}-{0} is empty and attaches
// nothing.
TEST(Coref, MentionsAttachToTheWordsTheyCover) {
  SentenceSpec sentence = sentence_spec({"w1", "w2", "w3", "w4"});
  sentence.empty_words = {empty_word_spec(2, 1, "e21")};
  Document doc("", {sentence});
  doc.set_coref(
      {CorefChain(3, {CorefMention(0, {1}, {3}), CorefMention(0, {2, 1}, {2, 1})}, "the dog", 1),
       CorefChain(4, {CorefMention(0, {3}, {4}), CorefMention(0, {0}, {0})}, "it", 0)});
  // In all_words order: w2, then the empty word 2.1, then w3 and w4.
  EXPECT_EQ(attachments_of(doc), (std::vector<Attached>{{"w2", true, false, false},
                                                        {"e21", true, true, false},
                                                        {"w3", false, true, false},
                                                        {"w4", true, true, true}}));
  ASSERT_EQ(doc.coref().size(), 2u);
  // iter_words().at(1) is w2. Its attachment points at the same chain object the document lists.
  EXPECT_EQ(doc.iter_words().at(1).coref_chains()[0].chain(), doc.coref()[0]);
  EXPECT_EQ(doc.coref()[0]->representative_text(), "the dog");

  // An empty list removes every chain and every attachment.
  doc.set_coref({});
  EXPECT_TRUE(doc.coref().empty());
  EXPECT_TRUE(attachments_of(doc).empty());
}

// Each case runs set_coref with one valid chain and one chain whose second mention is invalid, and
// expects std::out_of_range.
TEST(Coref, InvalidMentionsFailWithoutRollingBack) {
  SentenceSpec sentence = sentence_spec({"w1", "w2", "w3"});
  sentence.empty_words = {empty_word_spec(2, 1, "e21")};
  Document doc("", {sentence});
  const struct {
    CorefMention mention;
    std::string message;
  } cases[] = {
      {CorefMention(1, {0}, {1}), "a coreference mention has an invalid sentence index"},
      {CorefMention(0, {2, 1}, {2}), "a zero coreference mention must name one empty word"},
      {CorefMention(0, {2, 1}, {3, 1}), "a zero coreference mention must name one empty word"},
      {CorefMention(0, {2, 1}, {2, 2}), "a zero coreference mention must name one empty word"},
      {CorefMention(0, {2, 2}, {2, 2}), "a zero coreference mention has no matching empty word"},
      {CorefMention(0, {0}, {4}), "a coreference mention has an invalid word range"},
      {CorefMention(0, {-1}, {1}), "a coreference mention has an invalid word range"},
      {CorefMention(0, {2}, {1}), "a coreference mention has an invalid word range"},
  };
  // w1 ends each round with two attachments: good's {0}-{3} and bad's first {0}-{1}. The count
  // stays 2 across rounds, so each call replaces the previous chains before attaching.
  for (const auto& c : cases) {
    const CorefChain good(0, {CorefMention(0, {0}, {3})}, "all");
    const CorefChain bad(1, {CorefMention(0, {0}, {1}), c.mention}, "bad");
    expect_error<std::out_of_range>([&] { doc.set_coref({good, bad}); }, c.message);
    // The chains before the failure, the failing chain and its earlier attachments stay.
    EXPECT_EQ(doc.coref().size(), 2u);
    EXPECT_EQ(doc.iter_words().at(0).coref_chains().size(), 2u);
  }
  // With start equal to end the mention is accepted but covers no word, and it replaces all
  // earlier attachments.
  doc.set_coref({CorefChain(0, {CorefMention(0, {1}, {1})}, "nothing")});  // start = end
  EXPECT_TRUE(attachments_of(doc).empty());
}

}  // namespace
}  // namespace corvane
