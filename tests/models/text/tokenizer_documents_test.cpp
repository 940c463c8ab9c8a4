// Building documents from unit labels: tokens, words, sentences, offsets, spacing and the
// language rules, with labels given by hand.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/document.h"
#include "core/errors.h"
#include "models/text/tokenizer_model.h"

namespace corvane {
namespace {

struct TokenRow {
  std::string text;
  std::int32_t start;
  std::int32_t end;
  std::optional<std::string> misc;
  bool operator==(const TokenRow&) const = default;
};

// Sentences of (text, start, end, misc) rows.
std::vector<std::vector<TokenRow>> rows_of(const Document& document) {
  std::vector<std::vector<TokenRow>> rows;
  const SentenceSequence sentences = document.sentences();
  for (std::uint64_t s = 0; s < sentences.size(); ++s) {
    rows.emplace_back();
    const TokenSequence tokens = sentences.at(static_cast<std::int64_t>(s)).tokens();
    for (std::uint64_t t = 0; t < tokens.size(); ++t) {
      const Token token = tokens.at(static_cast<std::int64_t>(t));
      rows.back().push_back(
          {token.text(), *token.start_char(), *token.end_char(), token.misc()});
    }
  }
  return rows;
}

Document build(const std::string& text, const std::vector<LabelVector>& labels,
               TokenBuildRules rules = {}, bool skip_newline = false) {
  if (rules.language.empty()) rules.language = "xx";
  return build_tokenized_document(Document(text), split_paragraphs(text, skip_newline), labels,
                                  rules);
}

TEST(TokenizedDocument, TokensSentencesAndMultiWordMarks) {
  // "ab cd. ef" with a multi-word token "cd" closing nothing, "." closing the sentence.
  const Document document = build("ab cd. ef", {{0, 1, 0, 0, 3, 2, 0, 0, 2}});
  EXPECT_EQ(rows_of(document),
            (std::vector<std::vector<TokenRow>>{
                {{"ab", 0, 2, {}}, {"cd", 3, 5, "MWT=Yes"}, {".", 5, 6, {}}},
                {{"ef", 7, 9, {}}}}));
  EXPECT_EQ(document.lang(), "xx");
  // Word ids restart at 1 in every sentence; the multi-word mark sits on the word too.
  const Sentence first = document.sentences().at(0);
  EXPECT_EQ(first.words().at(1).misc(), "MWT=Yes");
  EXPECT_EQ(first.words().at(1).id_value(), 2);
  EXPECT_EQ(document.sentences().at(1).words().at(0).id_value(), 1);
}

TEST(TokenizedDocument, SpacingCarriesEverythingBetweenTokens) {
  const std::string text = "\n\n a b\n\n\nc \n";
  const Document document = build(text, {{0, 1, 0, 2}, {2}});
  const TokenSequence tokens = document.iter_tokens();
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens.at(0).spaces_before(), "\n\n ");
  EXPECT_EQ(tokens.at(0).spaces_after(), " ");
  EXPECT_EQ(tokens.at(1).spaces_after(), "\n\n\n");
  EXPECT_EQ(tokens.at(2).spaces_before(), "");
  EXPECT_EQ(tokens.at(2).spaces_after(), " \n");
  EXPECT_EQ(tokens.at(2).start_char(), 9);
}

TEST(TokenizedDocument, LanguageRules) {
  // la_ittb: a colon or semicolon ends a sentence whatever its label says.
  TokenBuildRules latin;
  latin.colon_semicolon_end_sentences = true;
  EXPECT_EQ(rows_of(build("a:b;c", {{1, 0, 1, 0, 2}}, latin)).size(), 3u);
  // zh, ja, ko: spaces inside a token leave its text, not its offsets.
  TokenBuildRules chinese;
  chinese.remove_spaces_in_tokens = true;
  EXPECT_EQ(rows_of(build("ab cd", {{0, 0, 0, 0, 2}}, chinese)),
            (std::vector<std::vector<TokenRow>>{{{"abcd", 0, 5, {}}}}));
  EXPECT_EQ(rows_of(build("ab cd", {{0, 0, 0, 0, 2}})),
            (std::vector<std::vector<TokenRow>>{{{"ab cd", 0, 5, {}}}}));
}

TEST(TokenizedDocument, LongTokensAndSpaceUnits) {
  // More than 1000 units: "<UNK>" with exact offsets.
  const std::string long_word(1001, 'a');
  LabelVector labels(1001, 0);
  labels.back() = 2;
  EXPECT_EQ(rows_of(build(long_word, {labels})),
            (std::vector<std::vector<TokenRow>>{{{"<UNK>", 0, 1001, {}}}}));
  // Exactly 1000 units keep their text.
  const std::string thousand(1000, 'a');
  LabelVector thousand_labels(1000, 0);
  thousand_labels.back() = 2;
  EXPECT_EQ(rows_of(build(thousand, {thousand_labels})),
            (std::vector<std::vector<TokenRow>>{{{thousand, 0, 1000, {}}}}));
  // The length counts from the first character to the unit whose label ends the token: 1000
  // characters ended on the space after them make 1001 units, a space inside 1000 counts too.
  for (const std::string& text : {" " + thousand + " b", thousand + " b"}) {
    LabelVector ended_on_space(split_paragraphs(text, false)[0].size(), 0);
    ended_on_space[ended_on_space.size() - 2] = 1;
    ended_on_space.back() = 2;
    const int first = text[0] == ' ' ? 1 : 0;
    EXPECT_EQ(rows_of(build(text, {ended_on_space})),
              (std::vector<std::vector<TokenRow>>{
                  {{"<UNK>", first, first + 1000, {}}, {"b", first + 1001, first + 1002, {}}}}));
  }
  const std::string split_thousand = std::string(500, 'a') + " " + std::string(499, 'a');
  LabelVector split_labels(1000, 0);
  split_labels.back() = 2;
  EXPECT_EQ(rows_of(build(split_thousand, {split_labels})),
            (std::vector<std::vector<TokenRow>>{{{split_thousand, 0, 1000, {}}}}));
  split_labels.insert(split_labels.begin(), 0);
  EXPECT_EQ(rows_of(build("a" + split_thousand, {split_labels})),
            (std::vector<std::vector<TokenRow>>{{{"<UNK>", 0, 1001, {}}}}));
  // A sentence end on a space right after a token end makes no token and closes nothing.
  EXPECT_EQ(rows_of(build("a b", {{1, 2, 2}})),
            (std::vector<std::vector<TokenRow>>{{{"a", 0, 1, {}}, {"b", 2, 3, {}}}}));
  // A token ending on a space keeps its offsets to its last character.
  EXPECT_EQ(rows_of(build("a b", {{0, 1, 2}})),
            (std::vector<std::vector<TokenRow>>{{{"a", 0, 1, {}}, {"b", 2, 3, {}}}}));
  // With skip_newline a token straddling a dropped line break spans it in its offsets only.
  EXPECT_EQ(rows_of(build("ab\ncd", {{0, 0, 0, 2}}, {}, true)),
            (std::vector<std::vector<TokenRow>>{{{"abcd", 0, 5, {}}}}));
}

TEST(TokenizedDocument, EmptyTextsAndBrokenLabels) {
  const Document empty = build(" \n\n ", {});
  EXPECT_EQ(empty.sentences().size(), 0u);
  EXPECT_EQ(empty.lang(), "xx");
  const auto fails_with = [](auto&& call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "no error, expected " << message;
    } catch (const TokenizerModelError& error) {
      EXPECT_EQ(error.what(), message);
    }
  };
  fails_with([] { build("a\n\nb", {{2}}); }, "tokenizer paragraph and prediction counts disagree");
  fails_with([] { build("ab", {{1, 0}}); }, "tokenizer prediction left an unfinished token");
}

}  // namespace
}  // namespace corvane
