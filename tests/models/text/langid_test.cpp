// The language identifier from native code: how texts are batched, how a tag is chosen, how
// text bytes are read and in which order failures are reported, and the processor's document
// paths. The numerical checks against the eager reference live in the Python tests.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/errors.h"
#include "models/text/langid_model.h"
#include "models/text/langid_plan.h"
#include "processors/langid_processor.h"
#include "../one_intra_op_thread.h"

namespace corvane {
namespace {

using Batches = std::vector<std::vector<std::size_t>>;
using Texts = std::vector<std::string>;

TEST(LangIDBatches, GroupByExactLengthShortestFirstAndSplitAtTheCharacterBudget) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::size_t max_characters;
    Batches expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, 100, {}},
      {"two lengths", {2, 3, 2}, 100, {{0, 2}, {1}}},
      {"ascending length, input order inside", {5, 1, 5, 1, 3}, 100, {{1, 3}, {4}, {0, 2}}},
      {"split in input order", {2, 2, 2, 2, 2}, 4, {{0, 1}, {2, 3}, {4}}},
      {"budget of exactly one group", {3, 3, 3}, 9, {{0, 1, 2}}},
      {"a text beyond the budget runs alone", {50, 50, 1}, 10, {{2}, {0}, {1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exact_length_batches(c.lengths, c.max_characters), c.expected);
  }
}

TEST(LangIDChoice, LargestAllowedScoreWithLowestIndexOnTiesAndNaNNeverWinning) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const float no = -std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<double> scores;
    std::vector<float> mask;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"largest", {1, 3, 2}, {0, 0, 0}, 1},
      {"lowest index among equals", {3, 1, 3}, {0, 0, 0}, 0},
      {"a disallowed larger score", {5, 1, 2}, {no, 0, 0}, 2},
      {"NaN first", {nan, 1, 2}, {0, 0, 0}, 2},
      {"NaN later", {1, nan, 0}, {0, 0, 0}, 0},
      {"every allowed score NaN", {5, nan, nan}, {no, 0, 0}, 1},
      // Minus infinity is a score like any other: an allowed tag at minus infinity still beats
      // every disallowed tag, whatever their scores.
      {"allowed at minus infinity", {-inf, -inf, 7}, {no, 0, no}, 1},
      {"plus infinity", {inf, 1, inf}, {0, 0, 0}, 0},
      {"nothing allowed", {1, 2}, {no, no}, -1},
      {"no tags", {}, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(best_allowed_score(c.scores, c.mask), c.expected);
  }
}

// On one intra-op thread, as the Python tests run the model.
using LangIDPlanTest = testing::OneIntraOpThreadTest;
using LangIDProcessorTest = LangIDPlanTest;

// The pipeline tests' bundle: German and French are told from English by their accented
// letters (ß ä ö ü, é è ç à), one in thirty characters or more.
std::filesystem::path marker_bundle() {
  return std::filesystem::path(CORVANE_TEST_MODEL_DIR) / "1.14.0" / "en" / "langid";
}

template <class Call>
std::string langid_failure(Call&& call) {
  try {
    call();
  } catch (const LangIDModelError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(LangIDPlanTest, ReadsCodePointsByTheirBytesAndRejectsMalformedUtf8) {
  const LangIDPlan plan(marker_bundle(), true);
  EXPECT_EQ(plan.identify("\xC3\xA9", {}), "fr");       // é, one two-byte character
  EXPECT_EQ(plan.identify("ab\xC3\x9F" "cd", {}), "de");  // ß
  EXPECT_EQ(plan.identify("\xF0\x9F\x98\x80", {}), "en");  // an unknown character
  struct Case {
    std::string text;
    std::size_t offset;
  };
  const std::vector<Case> cases = {
      {"\xC3\x28", 1},          // a lead byte followed by no continuation byte
      {"\xE2\x82", 0},          // cut off by the end
      {"\xC0\x80", 0},          // overlong
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"ab\x80", 2},            // a stray continuation byte
      {"a\xFF", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(langid_failure([&] { plan.identify(c.text, {}); }),
              "invalid UTF-8 sequence at byte offset " + std::to_string(c.offset));
  }
}

TEST_F(LangIDPlanTest, FailuresComeInTheOrderOfTheTextsThenTheSubset) {
  const LangIDPlan plan(marker_bundle(), false);
  const std::string empty = "language identification requires non-empty text";
  const std::string bad = "invalid UTF-8 sequence at byte offset 1";
  const std::string unknown = "LangID language subset contains no known language";
  EXPECT_EQ(langid_failure([&] { plan.identify_many({"abc", "", "a\xFF"}, {}); }), empty);
  EXPECT_EQ(langid_failure([&] { plan.identify_many({"a\xFF", ""}, {}); }), bad);
  EXPECT_EQ(langid_failure([&] { plan.identify_many({"a\xFF"}, {"xx"}); }), bad);
  EXPECT_EQ(langid_failure([&] { plan.identify_many({"abc"}, {"xx", "EN"}); }), unknown);
  EXPECT_EQ(langid_failure([&] { plan.identify("", {}); }), empty);
  EXPECT_TRUE(plan.identify_many({}, {"xx"}).empty());
}

TEST_F(LangIDPlanTest, TheSubsetLimitsTheAnswer) {
  const LangIDPlan plan(marker_bundle(), false);
  const Texts texts = {"straße", "été", "plain"};
  EXPECT_EQ(plan.identify_many(texts, {}), (Texts{"de", "fr", "en"}));
  EXPECT_EQ(plan.identify_many(texts, {"en", "xx"}), (Texts{"en", "en", "en"}));
  // Without a mark German and French tie at zero: the lower tag id, German, wins.
  EXPECT_EQ(plan.identify_many(texts, {"fr", "fr", "de"}), (Texts{"de", "fr", "de"}));
}

TEST_F(LangIDPlanTest, ManyEqualLengthTextsAndOneLongTextAnswerAsAlone) {
  const LangIDPlan plan(marker_bundle(), false);
  const std::size_t pass = plan.impl().characters_per_pass();
  auto repeated = [](const std::string& unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
  };
  // Five texts of 200 characters, repeated into a group that takes several forward passes.
  const Texts distinct = {repeated("abcdefghi\xC3\x9F", 20), repeated("abcdefghi\xC3\xA9", 20),
                          repeated("abcdefghij", 20), repeated("\xC3\xA4" "bcd", 50),
                          repeated("\xC3\xA7" "bcd", 50)};
  const Texts alone = {"de", "fr", "en", "de", "fr"};
  const std::size_t copies = 3 * pass / (200 * distinct.size()) + 1;
  Texts texts;
  Texts expected;
  for (std::size_t copy = 0; copy < copies; ++copy) {
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      texts.push_back(distinct[i]);
      expected.push_back(alone[i]);
    }
  }
  // A text longer than one pass, read segment by segment: one German mark in twenty
  // characters.
  texts.push_back(repeated("abcdefghijklmnopqrs\xC3\x9F", pass / 20 + 1));
  expected.push_back("de");
  EXPECT_EQ(plan.identify_many(texts, {}), expected);
  for (std::size_t i = 0; i < distinct.size(); ++i)
    EXPECT_EQ(plan.identify(distinct[i], {}), alone[i]);
}

TEST_F(LangIDProcessorTest, SetsTheLanguageOfEachDocumentOrOfNoneWhenATextFails) {
  const LangIDProcessor processor(marker_bundle(), false, {});
  Document single = processor.process(Document("Grüße aus Köln"));
  EXPECT_EQ(single.lang(), "de");

  std::vector<Document> documents = {Document("déjà vu"), Document("hello"), Document("Maß")};
  documents = processor.bulk_process(std::move(documents));
  EXPECT_EQ(documents[0].lang(), "fr");
  EXPECT_EQ(documents[1].lang(), "en");
  EXPECT_EQ(documents[2].lang(), "de");

  // An empty document has nothing to identify: it keeps its language, alone or in a list, and
  // the other documents of the list are identified as usual.
  Document empty("");
  empty.set_lang("xx");
  std::vector<Document> mixed = {Document(""), Document("hello"), empty, Document("Maß")};
  mixed = processor.bulk_process(std::move(mixed));
  EXPECT_EQ(mixed[0].lang(), std::nullopt);
  EXPECT_EQ(mixed[1].lang(), "en");
  EXPECT_EQ(mixed[2].lang(), "xx");
  EXPECT_EQ(mixed[3].lang(), "de");
  EXPECT_EQ(processor.process(empty).lang(), "xx");
  std::vector<Document> only_empty = {empty, empty};
  for (const Document& document : processor.bulk_process(only_empty))
    EXPECT_EQ(document.lang(), "xx");
  EXPECT_EQ(langid_failure([&] { processor.identify(""); }),
            "language identification requires non-empty text");

  const LangIDProcessor english_only(marker_bundle(), false, {"en"});
  EXPECT_EQ(english_only.identify("Grüße"), "en");
  EXPECT_EQ(english_only.identify_many({"Grüße", "été"}), (Texts{"en", "en"}));
}

}  // namespace
}  // namespace corvane
