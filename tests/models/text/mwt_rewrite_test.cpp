// The document rewrite after multi-word-token expansion, with expansions given by hand: one
// fixture document holds every kind of token, and its CoNLL-U after the rewrite shows the ids,
// ranges, words, heads, MISC values and empty words together.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/document.h"
#include "models/text/mwt_rewrite.h"

namespace corvane {
namespace {

WordSpec word(std::int32_t id, std::string text, std::optional<std::int32_t> head = std::nullopt,
              std::optional<std::string> deprel = std::nullopt,
              std::optional<std::string> deps = std::nullopt) {
  WordSpec w;
  w.id = id;
  w.text = std::move(text);
  w.head = head;
  w.deprel = std::move(deprel);
  w.deps = std::move(deps);
  return w;
}

WordSpec empty_word(std::int32_t id, std::int32_t index, std::string text,
                    std::optional<std::string> deps = std::nullopt) {
  WordSpec w = word(id, std::move(text), std::nullopt, std::nullopt, std::move(deps));
  w.empty_index = index;
  return w;
}

TokenSpec token(std::int32_t first, std::int32_t last, std::string text, std::int32_t start,
                std::int32_t end, std::vector<WordSpec> words,
                std::optional<std::string> misc = std::nullopt) {
  TokenSpec t;
  t.id_start = first;
  t.id_end = last;
  t.text = std::move(text);
  t.start_char = start;
  t.end_char = end;
  t.misc = std::move(misc);
  t.words = std::move(words);
  return t;
}

const char* const kText = "Juan dámelo del río. Vamos al mar ya. Ya del todo.";

// Three sentences: plain tokens with annotations, marked tokens (several pieces, one piece, no
// piece; one that held two words before), tokens expanded by hand, an unmarked token that
// already holds two words, empty words given with the records and added later, a tree, a
// coreference chain and entity tags.
Document fixture() {
  SentenceSpec first;
  first.tokens = {
      token(1, 1, "Juan", 0, 4, {word(1, "Juan", 2, "nsubj", "2:nsubj")}),
      token(2, 2, "dámelo", 5, 11, {word(2, "dámelo", 0, "root")}, "MWT=Yes||Foo=Bar"),
      token(3, 4, "del", 12, 15,
            {word(3, "de", 5, "case", "5:case|2.1:ref"), word(4, "el", 2, "det", "2:det")}),
      token(5, 5, "río", 16, 19, {word(5, "río", 2, "obl")}),
      token(6, 6, ".", 19, 20, {word(6, ".")})};
  first.tokens[0].ner = "S-PER";
  first.tokens[0].words[0].lemma = "Juan";
  first.tokens[0].words[0].misc = "Gloss=J";
  first.tokens[1].words[0].misc = "MWT=Yes";
  first.tokens[2].manual_expansion = true;
  first.empty_words = {empty_word(2, 1, "E", "5:orphan")};
  first.text = "Juan dámelo del río.";
  first.comments = {"# newpar"};

  SentenceSpec second;
  second.tokens = {
      token(1, 1, "Vamos", 21, 26, {word(1, "Vamos", 0, "root")}),
      token(2, 3, "al", 27, 29, {word(2, "a"), word(3, "l")}, "MWT=Yes"),
      token(4, 5, "mar", 30, 33, {word(4, "ma", 1, "obl"), word(5, "r", 4, "flat")}),
      token(6, 6, "ya", 34, 36, {word(6, "ya")}, "MWT=Yes"),
      token(7, 7, ".", 36, 37, {word(7, ".")}, "MWT=Yes|SpaceAfter=No")};
  second.tokens[1].ner = "B-LOC";
  second.tokens[2].ner = "E-LOC";
  second.sentiment = 2;
  second.speaker = "ana";

  SentenceSpec third;
  third.tokens = {
      token(1, 1, "Ya", 38, 40, {word(1, "Ya")}, "MWT=Yes"),
      token(2, 3, "del", 41, 44, {word(2, "de", 4, "case"), word(3, "el", 4, "det")}),
      token(4, 4, "todo", 45, 49, {word(4, "todo", 0, "root")}),
      token(5, 5, ".", 49, 50, {word(5, ".")})};
  third.tokens[1].manual_expansion = true;

  Document document(kText, {first, second, third});
  document.set_lang("es");
  DocumentStorage& storage = *document.storage();
  storage.add_empty_word(0, empty_word(5, 1, "Z"));
  storage.add_empty_word(1, empty_word(2, 1, "X"));
  storage.add_empty_word(1, empty_word(3, 1, "Y"));
  storage.add_empty_word(1, empty_word(5, 1, "W"));
  document.sentences().at(0).set_constituency(ConstituencyTree("ROOT", {ConstituencyTree("S")}));
  document.set_coref({CorefChain(0, {CorefMention(0, {0}, {1})}, "Juan")});
  return document;
}

const std::map<std::string, std::string> kExpansions = {
    {"dámelo", "da me lo"}, {"al", "a el"}, {"ya", "yo"}, {".", "  "}, {"Ya", "Y a"}};

// The hand-given expansions, recording what the rewrite asked for.
struct Expander {
  std::vector<std::string> asked;
  ExpandTokens callback() {
    return [this](const std::vector<std::string>& tokens) {
      std::vector<std::string> out;
      for (const std::string& t : tokens) {
        asked.push_back(t);
        out.push_back(kExpansions.at(t));
      }
      return out;
    };
  }
};

TEST(MultiWordTokenRewrite, EveryRuleOnOneDocument) {
  Document document = fixture();
  const Word old_word = document.sentences().at(0).words().at(1);  // "dámelo"
  const Token old_token = document.sentences().at(1).tokens().at(2);
  const Sentence old_sentence = document.sentences().at(2);
  ASSERT_EQ(document.ents().size(), 2u);

  Expander expander;
  const Document result = rewrite_marked_tokens(document, expander.callback());
  EXPECT_EQ(result, document);  // the same storage
  // Each distinct marked text once, in document order; "." of the first sentence is unmarked.
  EXPECT_EQ(expander.asked, (std::vector<std::string>{"dámelo", "al", "ya", ".", "Ya"}));

  // Rows: what each rule does, as the CoNLL-U shows it.
  //  - a marked token: a range over one word per piece; "MWT=Yes" and empty items leave its
  //    MISC; the old word (with its head and MISC) is gone;
  //  - a plain token: the next id; head, relation and enhanced dependencies cleared, the rest
  //    (lemma, MISC) kept;
  //  - an unmarked token with two words keeps them and their heads, one id each (ma 4 -> 4,
  //    r 5 -> 5 with its head on ma);
  //  - a token expanded by hand: its words moved as a block, no longer marked as hand-expanded;
  //    their heads follow surviving words (río 5 -> 7, todo 4 -> 5); a head on the re-expanded
  //    "dámelo" is cleared with its relation, enhanced dependencies naming it as a whole;
  //  - empty words: after the new id of the word they followed (2 -> 4, 5 -> 7, 5 -> 5),
  //    their enhanced heads renumbered; two that now follow the same word (both words of the
  //    re-expanded "al") numbered again (2.1 and 3.1 -> 3.1 and 3.2);
  //  - one piece (or none) gives one word with the token's own text;
  //  - the same hand-expanded token in a later sentence counts from that sentence's ids.
  EXPECT_EQ(result.to_conll(),
            "# newpar\n"
            "# sent_id = 0\n"
            "# text = Juan dámelo del río.\n"
            "1\tJuan\tJuan\t_\t_\t_\t_\t_\t_\tGloss=J\n"
            "2-4\tdámelo\t_\t_\t_\t_\t_\t_\t_\tFoo=Bar\n"
            "2\tda\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "3\tme\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "4\tlo\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "4.1\tE\t_\t_\t_\t_\t_\t_\t7:orphan\t_\n"
            "5-6\tdel\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "5\tde\t_\t_\t_\t_\t7\tcase\t7:case|4.1:ref\t_\n"
            "6\tel\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "7\trío\t_\t_\t_\t_\t_\t_\t_\tSpaceAfter=No\n"
            "7.1\tZ\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "8\t.\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "\n"
            "# sent_id = 1\n"
            "# text = Vamos al mar ya.\n"
            "1\tVamos\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "2-3\tal\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "2\ta\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "3\tel\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "3.1\tX\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "3.2\tY\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "4-5\tmar\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "4\tma\t_\t_\t_\t_\t1\tobl\t_\t_\n"
            "5\tr\t_\t_\t_\t_\t4\tflat\t_\t_\n"
            "5.1\tW\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "6\tya\t_\t_\t_\t_\t_\t_\t_\tSpaceAfter=No\n"
            "7\t.\t_\t_\t_\t_\t_\t_\t_\t_\n"  // its spacing comes from the text
            "\n"
            "# sent_id = 2\n"
            "# text = Ya del todo.\n"
            "1-2\tYa\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "1\tY\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "2\ta\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "3-4\tdel\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "3\tde\t_\t_\t_\t_\t5\tcase\t_\t_\n"
            "4\tel\t_\t_\t_\t_\t5\tdet\t_\t_\n"
            "5\ttodo\t_\t_\t_\t_\t_\t_\t_\tSpaceAfter=No\n"
            "6\t.\t_\t_\t_\t_\t_\t_\t_\tSpaceAfter=No");

  const Sentence second = document.sentences().at(1);
  // One piece: the token's text and offsets; several pieces: no offsets of their own.
  const Word ya = second.tokens().at(3).words().at(0);
  EXPECT_EQ(std::pair(ya.start_char(), ya.end_char()), std::pair(std::optional(34), std::optional(36)));
  EXPECT_EQ(second.words().at(1).start_char(), std::nullopt);
  EXPECT_EQ(second.tokens().at(4).misc(), "SpaceAfter=No");
  EXPECT_EQ(second.tokens().at(1).misc(), std::nullopt);
  EXPECT_EQ(document.sentences().at(0).tokens().at(2).manual_expansion(), std::nullopt);

  // Kept: language, sentence texts, comments, sentiment, speaker. Dropped: trees and chains.
  EXPECT_EQ(document.lang(), "es");
  EXPECT_EQ(second.text(), "Vamos al mar ya.");
  EXPECT_EQ(second.sentiment(), 2);
  EXPECT_EQ(second.speaker(), "ana");
  EXPECT_EQ(document.sentences().at(0).constituency(), std::nullopt);
  EXPECT_TRUE(document.coref().empty());
  EXPECT_TRUE(document.iter_words().at(0).coref_chains().empty());
  // Entity spans follow the tags again, over the new words.
  ASSERT_EQ(document.ents().size(), 2u);
  const Span place = document.ents().at(1);
  EXPECT_EQ(place.text(), "al mar");
  EXPECT_EQ(place.type(), "LOC");
  EXPECT_EQ(place.words().size(), 4u);  // a, el, ma, r

  // Handles taken before read the new content.
  EXPECT_EQ(old_word.text(), "da");
  EXPECT_EQ(old_token.text(), "mar");
  EXPECT_EQ(old_token.id_range(), std::pair(4, 5));
  EXPECT_EQ(old_sentence.words().at(0).text(), "Y");
  EXPECT_EQ(document.num_words(), 21u);

  // Added empty words stay removable: a second coreference run can add its own again.
  DocumentStorage& storage = *document.storage();
  storage.remove_added_empty_words();
  EXPECT_EQ(document.sentences().at(0).empty_words().size(), 1u);
  EXPECT_EQ(second.empty_words().size(), 0u);
  EXPECT_NO_THROW(storage.add_empty_word(0, empty_word(7, 1, "Z")));
}

TEST(MultiWordTokenRewrite, ASecondRewriteChangesNothing) {
  // After a rewrite no token is marked and none is expanded by hand: every token with several
  // words keeps them, with the ids, heads and empty words the first rewrite gave them.
  Document document = fixture();
  Expander expander;
  rewrite_marked_tokens(document, expander.callback());
  const std::string once = document.to_conll();
  rewrite_marked_tokens(document, [](const std::vector<std::string>& tokens) {
    ADD_FAILURE() << "nothing is left to expand";
    return tokens;
  });
  EXPECT_EQ(document.to_conll(), once);
  EXPECT_EQ(document.num_words(), 21u);
}

TEST(MultiWordTokenRewrite, AShrinkingRewriteLeavesOldHandlesFailingTheirChecks) {
  // A marked token that had two words and expands into one: the document loses a word, and a
  // handle on the last one fails its check instead of reading past the columns.
  SentenceSpec sentence;
  sentence.tokens = {token(1, 2, "al", 0, 2, {word(1, "a"), word(2, "el")}, "MWT=Yes")};
  Document document("al", {sentence});
  const Word last = document.iter_words().at(1);
  const Token token_handle = document.iter_tokens().at(0);
  rewrite_marked_tokens(document, [](const std::vector<std::string>& tokens) {
    return std::vector<std::string>(tokens.size(), "al");
  });
  EXPECT_EQ(document.num_words(), 1u);
  EXPECT_EQ(token_handle.id_range(), std::pair(1, 1));
  EXPECT_THROW(last.text(), std::out_of_range);
  EXPECT_THROW(last.head(), std::out_of_range);
}

TEST(MultiWordTokenRewrite, FailuresLeaveTheDocumentAsItWas) {
  Document document = fixture();
  const std::string before = document.to_conll();
  EXPECT_THROW(rewrite_marked_tokens(document,
                                     [](const std::vector<std::string>&) -> std::vector<std::string> {
                                       throw std::runtime_error("model failed");
                                     }),
               std::runtime_error);
  EXPECT_EQ(document.to_conll(), before);
  EXPECT_EQ(document.sentences().at(0).constituency()->label(), "ROOT");

  // A hand-expanded range that the renumbering would carry past the largest id.
  SentenceSpec sentence;
  sentence.tokens = {token(1, 1, "al", 0, 2, {word(1, "al")}, "MWT=Yes"),
                     token(1, 2147483647, "x", 3, 4, {word(1, "x")})};
  sentence.tokens[1].manual_expansion = true;
  Document huge("al x", {sentence});
  EXPECT_THROW(rewrite_marked_tokens(huge,
                                     [](const std::vector<std::string>& tokens) {
                                       return std::vector<std::string>(tokens.size(), "a el");
                                     }),
               std::overflow_error);
  EXPECT_EQ(huge.iter_words().at(0).text(), "al");

  // A document without sentences is rebuilt empty, and the expander is not called.
  Document empty("some text");
  const Document rebuilt = rewrite_marked_tokens(empty, [](const std::vector<std::string>&) {
    ADD_FAILURE() << "nothing to expand";
    return std::vector<std::string>();
  });
  EXPECT_EQ(rebuilt, empty);
  EXPECT_EQ(rebuilt.sentences().size(), 0u);
}

TEST(MultiWordTokenRewrite, MiscItemsAndSpacePieces) {
  struct Case {
    std::optional<std::string> misc;
    bool marked;
    std::optional<std::string> cleaned;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt},
      {"MWT=Yes", true, std::nullopt},
      {"SpaceAfter=No|MWT=Yes", true, "SpaceAfter=No"},
      {"A=1||MWT=Yes|B=2|", true, "A=1|B=2"},
      {"MWT=Yes|MWT=Yes", true, std::nullopt},
      {"MWT=yes|XMWT=Yes|MWT=Yes2", false, "MWT=yes|XMWT=Yes|MWT=Yes2"},
      {"", false, std::nullopt},
      {"|", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.misc.value_or("<none>"));
    EXPECT_EQ(misc_has_mwt_yes(c.misc), c.marked);
    EXPECT_EQ(misc_without_mwt_yes(c.misc), c.cleaned);
  }
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(split_on_spaces("de el"), (Pieces{"de", "el"}));
  EXPECT_EQ(split_on_spaces("  a  b "), (Pieces{"a", "b"}));
  EXPECT_EQ(split_on_spaces("a\tb\xC2\xA0" "c"), (Pieces{"a\tb\xC2\xA0" "c"}));
  EXPECT_EQ(split_on_spaces("   "), Pieces{});
  EXPECT_EQ(split_on_spaces(""), Pieces{});
}

}  // namespace
}  // namespace corvane
