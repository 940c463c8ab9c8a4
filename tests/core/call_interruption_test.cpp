#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/call_interruption.h"
#include "core/pipeline.h"
#include "core/processor.h"
#include "support/test_models.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeProcessorTest;
using testing::processor_calls;
using Names = std::vector<std::string>;

// Runs `boundaries` interruption points and reports how many passed before one threw.
int points_passed(int boundaries) {
  int passed = 0;
  try {
    for (; passed < boundaries; ++passed) interruption_point();
  } catch (const CallInterrupted&) {
  }
  return passed;
}

TEST(InterruptionPoint, AsksTheInstalledCheckAndStaysStoppedOnceItSaysStop) {
  EXPECT_EQ(points_passed(5), 5);  // no scope: nothing asks, nothing stops

  int asked = 0;
  {
    InterruptionScope scope([&] { return ++asked == 3; }, 0ns);
    EXPECT_EQ(points_passed(10), 2);
    EXPECT_EQ(asked, 3);
    // Every later boundary of the scope throws without asking again.
    EXPECT_EQ(points_passed(10), 0);
    EXPECT_EQ(asked, 3);
  }
  EXPECT_EQ(points_passed(5), 5);  // the scope is gone with its stop
}

TEST(InterruptionPoint, AsksAtMostOncePerInterval) {
  int asked = 0;
  InterruptionScope scope([&] { return ++asked > 0; }, 1h);
  EXPECT_EQ(points_passed(1000), 1000);
  EXPECT_EQ(asked, 0);
}

TEST(InterruptionPoint, InnerScopesReplaceTheOuterOneUntilTheyEnd) {
  int outer_asked = 0;
  InterruptionScope outer([&] { return ++outer_asked == 2; }, 0ns);
  {
    // An empty check: a call made inside stops nowhere.
    InterruptionScope inner({}, 0ns);
    EXPECT_EQ(points_passed(4), 4);
  }
  EXPECT_EQ(outer_asked, 0);
  EXPECT_EQ(points_passed(4), 1);
  EXPECT_EQ(outer_asked, 2);
}

TEST(InterruptionPoint, AScopeBelongsToTheThreadThatInstalledIt) {
  int asked = 0;
  InterruptionScope scope([&] { return ++asked > 0; }, 0ns);
  int passed_elsewhere = 0;
  std::thread([&] { passed_elsewhere = points_passed(3); }).join();
  EXPECT_EQ(passed_elsewhere, 3);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(points_passed(3), 0);
  EXPECT_EQ(asked, 1);
}

// A processor whose `process` marks the document it annotates; lists go through the base loop.
class MarkingProcessor : public Processor {
 public:
  MarkingProcessor() : Processor(ProcessorSpec("marker", {}, "ud")) {}
  Document process(Document document) const override {
    document.set_lang("marked");
    return document;
  }
};

TEST(InterruptionPoint, TheBaseLoopStopsBeforeADocumentAndKeepsTheEarlierOnes) {
  const MarkingProcessor marker;
  for (int stop_at = 1; stop_at <= 3; ++stop_at) {
    SCOPED_TRACE(stop_at);
    const std::vector<Document> documents = {Document("a"), Document("b"), Document("c")};
    int asked = 0;
    InterruptionScope scope([&] { return ++asked == stop_at; }, 0ns);
    EXPECT_THROW(marker.bulk_process(documents), CallInterrupted);
    for (int i = 0; i < 3; ++i) {
      const std::optional<std::string> lang =
          i + 1 < stop_at ? std::optional<std::string>("marked") : std::nullopt;
      EXPECT_EQ(documents[i].lang(), lang) << "document " << i;
    }
  }
}

class InterruptedPipeline : public FakeProcessorTest {
 protected:
  // langid writes into the given documents; the tokenizer makes new ones; the multi-word-token
  // expander takes them one at a time through the base loop.
  const Pipeline pipeline = Pipeline::from_package_name(
      testing::fake_processor_factory(), "en", {"langid", "tokenize", "mwt", "pos"}, "default",
      testing::test_model_dir(), "1.14.0", false, {});
};

TEST_F(InterruptedPipeline, ListsStopBeforeAProcessorOrADocumentWithNothingRunAfter) {
  // The boundaries of a list of three documents, in order: before langid, before tokenize,
  // before mwt, before each of its three documents, before pos.
  const Names after_langid = {"langid.bulk_process(de x|fr y|it z)"};
  Names after_tokenize = after_langid;
  after_tokenize.push_back("tokenize.bulk_process(de x|fr y|it z)");
  Names after_mwt = after_tokenize;
  for (const char* text : {"mwt.process(de x)", "mwt.process(fr y)", "mwt.process(it z)"})
    after_mwt.push_back(text);
  Names after_pos = after_mwt;
  after_pos.push_back("pos.bulk_process(de x|fr y|it z)");
  struct Case {
    int stop_at;  // 0: never
    Names calls;
  };
  const std::vector<Case> cases = {
      {1, {}},
      {2, after_langid},
      {3, after_tokenize},
      {4, after_tokenize},
      {5, Names(after_mwt.begin(), after_mwt.begin() + 3)},
      {6, Names(after_mwt.begin(), after_mwt.begin() + 4)},
      {7, after_mwt},
      {0, after_pos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop_at);
    processor_calls().clear();
    const std::vector<Document> given = {Document("de x"), Document("fr y"), Document("it z")};
    int asked = 0;
    InterruptionScope scope([&] { return ++asked == c.stop_at; }, 0ns);
    bool stopped = false;
    try {
      const auto results = pipeline.bulk_process(given);
      EXPECT_EQ(results[2].iter_words().at(1).upos(), "X");
    } catch (const CallInterrupted&) {
      stopped = true;
    }
    EXPECT_EQ(stopped, c.stop_at != 0);
    EXPECT_EQ(processor_calls(), c.calls);
    // The given documents keep the language identified before the stop, and only that.
    const std::optional<std::string> first_lang =
        c.stop_at == 1 ? std::nullopt : std::optional<std::string>("de");
    EXPECT_EQ(given[0].lang(), first_lang);
    EXPECT_EQ(given[0].num_words(), 0u);
  }
}

TEST_F(InterruptedPipeline, OneDocumentStopsBeforeAProcessor) {
  Document given("de x");
  int asked = 0;
  InterruptionScope scope([&] { return ++asked == 2; }, 0ns);
  EXPECT_THROW(pipeline.process(given), CallInterrupted);
  EXPECT_EQ(processor_calls(), Names{"langid.process(de x)"});
  EXPECT_EQ(given.lang(), "de");
}

}  // namespace
}  // namespace corvane
