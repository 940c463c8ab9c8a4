/*
 * Checks the Word, Token, Sentence and Span handles, each made from doc.storage() plus an index.
 * It covers the synthetic ROOT word, index checks when a handle is made, setters writing through
 * to the shared columns, word order with empty words, and handles that outlive a rebuild. Two
 * handles over the same index see the same stored values. Errors are matched by type and exact
 * message through expect_error.
 */
#include <gtest/gtest.h>

#include <functional>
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
using testing::token_spec;
using testing::word_spec;

// Words a, b, c have ids 1 to 3, and the two empty words both have empty index 1. They are given
// out of order: e21 follows word 2 and e11 follows word 1, so tests can tell stored order from
// reading order.
Document three_word_document() {
  SentenceSpec sentence = sentence_spec({"a", "b", "c"});
  sentence.empty_words = {empty_word_spec(2, 1, "e21"), empty_word_spec(1, 1, "e11")};
  return Document("", {sentence});
}

// The root answers text, id and its empty lists even for sentence 2, which does not exist; among
// the reads here, only sent() checks the sentence index.
TEST(WordHandle, TheSyntheticRootWord) {
  const Document doc = three_word_document();
  const Word root = Word::root(doc.storage(), 2);  // sentence 2 of a one-sentence document
  EXPECT_EQ(root.text(), "ROOT");
  EXPECT_EQ(root.id_value(), 0);
  EXPECT_EQ(root.lemma(), std::nullopt);
  EXPECT_EQ(root.head(), std::nullopt);
  EXPECT_TRUE(root.morphemes().empty());
  EXPECT_TRUE(root.coref_chains().empty());
  EXPECT_EQ(root.parent(), std::nullopt);
  expect_error<std::out_of_range>([&] { root.sent(); }, "invalid sentence view");
  EXPECT_EQ(Word::root(doc.storage(), 0).sent(), doc.sentences().at(0));
  // Equality takes in the sentence index, so roots of different sentences differ.
  EXPECT_TRUE(Word::root(doc.storage(), 0) == Word::root(doc.storage(), 0));
  EXPECT_FALSE(Word::root(doc.storage(), 0) == Word::root(doc.storage(), 1));
  // A word handle cannot be made with no word and no sentence index; the root comes from
  // Word::root instead.
  expect_error<std::out_of_range>([&] { Word(doc.storage(), kNoIndex, kNoIndex); },
                                  "invalid word view");

  // A copy is needed because root is const; each setter below throws on the root whatever its
  // argument.
  Word mutable_root = root;
  const std::function<void()> setters[] = {
      [&] { mutable_root.set_lemma(std::nullopt); },
      [&] { mutable_root.set_text(""); },
      [&] { mutable_root.set_head(1); },
      [&] { mutable_root.set_morphemes({}); },
      [&] { mutable_root.set_misc("x"); },
  };
  for (const auto& set : setters)
    expect_error<std::logic_error>(set, "the synthetic ROOT word is immutable");
}

// Each constructor checks its index when made. There is one sentence and three tokens. Three words
// and two empty words take word indices 0 to 4. No token has a tag, so there are no spans. A null
// storage is refused too.
TEST(Handles, RefuseBadIndicesWhenMade) {
  const Document doc = three_word_document();
  expect_error<std::out_of_range>([&] { Sentence(doc.storage(), 1); }, "invalid sentence view");
  expect_error<std::out_of_range>([&] { Token(doc.storage(), 3); }, "invalid token view");
  expect_error<std::out_of_range>([&] { Word(doc.storage(), 5); }, "invalid word view");
  expect_error<std::out_of_range>([&] { Span(doc.storage(), 0); }, "invalid span view");
  expect_error<std::out_of_range>([] { Sentence(nullptr, 0); }, "invalid sentence view");
}

// Setters write the columns that handles made later read, so a change through one handle shows
// through another.
TEST(Handles, GettersAndSettersShareTheColumns) {
  Document doc = three_word_document();
  Word word = doc.iter_words().at(1);
  word.set_head(std::nullopt);
  EXPECT_EQ(word.head(), std::nullopt);
  // The lowest int32 value is the stored marker for an absent head, so setting it reads back as no
  // head; sentiment below follows the same rule.
  word.set_head(std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(word.head(), std::nullopt);
  word.set_head(0);
  word.set_lemma("be");
  EXPECT_EQ(doc.sentences().at(0).words().at(1).head(), 0);
  EXPECT_EQ(doc.sentences().at(0).words().at(1).lemma(), "be");
  // A rejected text leaves the stored value unchanged.
  expect_error<std::invalid_argument>([&] { word.set_text(""); },
                                      "a word must have non-empty text");
  EXPECT_EQ(word.text(), "b");

  Token token = doc.iter_tokens().at(0);
  expect_error<std::invalid_argument>([&] { token.set_text(""); },
                                      "a token must have non-empty text");
  token.set_manual_expansion(false);
  EXPECT_EQ(token.manual_expansion(), false);
  token.set_manual_expansion(std::nullopt);
  EXPECT_EQ(token.manual_expansion(), std::nullopt);
  doc.storage()->token_manual_expansion[0] = 0x81;  // any byte with the high bit reads absent
  EXPECT_EQ(token.manual_expansion(), std::nullopt);
  token.set_multi_ner({"B-PER", "O"});
  EXPECT_EQ(token.multi_ner(), (std::vector<std::string>{"B-PER", "O"}));

  Sentence sentence = doc.sentences().at(0);
  sentence.set_sentiment(2);
  EXPECT_EQ(sentence.sentiment(), 2);
  sentence.set_sentiment(std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(sentence.sentiment(), std::nullopt);
}

// The first token spans ids 1 to 2 over two words; the last has no words and shares id 3 with the
// one before. Neither a single-word token nor a wordless one counts as multi-word.
TEST(Handles, TokensWordsAndParents) {
  SentenceSpec sentence;
  TokenSpec contraction = token_spec(1, "del");
  contraction.id_end = 2;
  contraction.words = {word_spec(1, "de"), word_spec(2, "el")};
  TokenSpec wordless = token_spec(3, "x");
  wordless.words.clear();
  sentence.tokens = {contraction, token_spec(3, "y"), wordless};
  sentence.empty_words = {empty_word_spec(1, 1, "e")};
  const Document doc("", {sentence});
  const auto tokens = doc.iter_tokens();
  EXPECT_TRUE(tokens.at(0).is_mwt());
  EXPECT_FALSE(tokens.at(1).is_mwt());
  EXPECT_FALSE(tokens.at(2).is_mwt());
  // Word index 1 is el, the contraction's second word, so its parent is the first token; an empty
  // word belongs to no token.
  EXPECT_EQ(doc.iter_words().at(1).parent(), tokens.at(0));
  EXPECT_EQ(doc.sentences().at(0).empty_words().at(0).parent(), std::nullopt);
  EXPECT_EQ(tokens.at(1).sent(), doc.sentences().at(0));
}

// empty_words() keeps the given order, while all_words() puts each empty word after the word whose
// id it carries.
TEST(Handles, EmptyAndAllWordsOrder) {
  const Document doc = three_word_document();
  const Sentence sentence = doc.sentences().at(0);
  std::vector<std::string> empty, all;
  for (const Word& w : sentence.empty_words()) empty.push_back(w.text());
  for (const Word& w : sentence.all_words()) all.push_back(w.text());
  EXPECT_EQ(empty, (std::vector<std::string>{"e21", "e11"}));
  EXPECT_EQ(all, (std::vector<std::string>{"a", "e11", "b", "e21", "c"}));
  EXPECT_EQ(sentence.empty_words().at(0).empty_index(), 1);
  EXPECT_EQ(sentence.words().at(0).empty_index(), std::nullopt);
}

// Stored empty text and absent text both read as the empty string, so text() cannot tell them
// apart.
TEST(Handles, SentenceTextReadsEmptyForAbsentAndStoredEmpty) {
  SentenceSpec stored = sentence_spec({"a"});
  stored.text = "";
  SentenceSpec absent;
  const Document doc("", {stored, absent});
  EXPECT_EQ(doc.sentences().at(0).text(), "");
  EXPECT_EQ(doc.sentences().at(1).text(), "");
}

// Handles made before a rebuild must fail cleanly afterwards, never read past a column. Run
// under AddressSanitizer, an unchecked read here is reported as a heap overflow.
TEST(StaleHandles, FailWithTheirOwnErrorAfterColumnsShrink) {
  // The tags give two spans, X over tokens 0 to 2 and Y over token 2, so ents().at(1) is Y. Token
  // and word indices 0 to 4 run across both sentences, index 4 being e.
  SentenceSpec first = sentence_spec({"a", "b", "c"});
  first.tokens[0].ner = "B-X";
  first.tokens[1].ner = "E-X";
  first.tokens[2].ner = "S-Y";
  Document doc("", {first, sentence_spec({"d", "e"})});
  DocumentStorage& storage = *doc.storage();
  // add_empty_word adds to sentence 1 and returns a row in the same word index space that
  // Word(storage, index) accepts.
  const Word added = Word(doc.storage(), storage.add_empty_word(1, empty_word_spec(2, 1, "z")));
  const Sentence second = doc.sentences().at(1);
  const Token last_token = doc.iter_tokens().at(4);
  const Word last_word = doc.iter_words().at(4);
  const Span second_span = doc.ents().at(1);
  const WordSequence empty_words = second.empty_words();
  const TokenSequence tokens = doc.iter_tokens();

  // After the removal, the handle and the sequence point past the column, so each access must
  // throw rather than read.
  storage.remove_added_empty_words();
  const std::function<void()> after_removal[] = {
      [&] { added.text(); },      [&] { added.lemma(); },
      [&] { added.head(); },      [&] { added.sent(); },
      [&] { added.morphemes(); }, [&] { added.coref_chains(); },
      [&] { added.misc(); },      [&] { Word(added).set_lemma("x"); },
      [&] { empty_words.at(0); },
  };
  for (const auto& read : after_removal) expect_error<std::out_of_range>(read, "invalid word view");

  // The rebuild leaves one sentence, one token, one word and no spans, so every handle taken above
  // is out of range.
  storage.replace_sentences({sentence_spec({"only"})});
  const std::function<void()> sentence_reads[] = {
      [&] { second.text(); },
      [&] { second.tokens(); },
      [&] { second.words(); },
      [&] { second.all_words(); },
      [&] { second.ents(); },
      [&] { second.comments(); },
      [&] { second.to_conll(); },
      [&] { second.sent_id(); },
      [&] { Sentence(second).set_sentiment(1); },
  };
  for (const auto& read : sentence_reads)
    expect_error<std::out_of_range>(read, "invalid sentence view");
  // The sequence checks each index against the current columns, so at(4) fails while at(0) reads
  // the new token.
  const std::function<void()> token_reads[] = {
      [&] { last_token.text(); },
      [&] { last_token.words(); },
      [&] { last_token.spaces_after(); },
      [&] { last_token.is_mwt(); },
      [&] { Token(last_token).set_ner("O"); },
      [&] { tokens.at(4); },
  };
  for (const auto& read : token_reads) expect_error<std::out_of_range>(read, "invalid token view");
  expect_error<std::out_of_range>([&] { last_word.text(); }, "invalid word view");
  expect_error<std::out_of_range>([&] { last_word.parent(); }, "invalid word view");
  const std::function<void()> span_reads[] = {
      [&] { second_span.text(); },       [&] { second_span.type(); },
      [&] { second_span.tokens(); },     [&] { second_span.words(); },
      [&] { second_span.start_char(); },
  };
  for (const auto& read : span_reads) expect_error<std::out_of_range>(read, "invalid span view");

  // Handles that still fit read the rebuilt content.
  EXPECT_EQ(tokens.at(0).text(), "only");
  EXPECT_EQ(doc.sentences().size(), 1u);
}

}  // namespace
}  // namespace corvane
