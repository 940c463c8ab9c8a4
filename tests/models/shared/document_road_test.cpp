// What each failure rule of the document road leaves behind, with a fake model whose items are
// sentences of one word: "bad" fails in any batch, "shy" fails only in a batch with others,
// "stop" asks the call to stop, and "missing" cannot be gathered.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../core/document_fixtures.h"
#include "core/call_interruption.h"
#include "core/document.h"
#include "models/shared/document_road.h"

namespace corvane {
namespace {

using testing::sentence_spec;
using Rule = DocumentFailureRule;
using Road = DocumentRoad<Sentence, std::string, std::int32_t>;

std::vector<Document> documents_of(const std::vector<std::vector<std::string>>& words) {
  std::vector<Document> documents;
  for (const auto& sentences : words) {
    std::vector<SentenceSpec> specs;
    for (const std::string& word : sentences) specs.push_back(sentence_spec({word}));
    documents.emplace_back("", specs);
  }
  return documents;
}

struct Trace {
  std::vector<std::string> runs;  // each batch, its words joined by spaces
  std::vector<std::size_t> finished;
};

Road fake_road(Trace& trace, std::vector<Document>& documents) {
  Road road;
  road.gather = [](const Document& document, Road::Items& items) {
    for (const Sentence& sentence : document.sentences()) {
      const std::string word = sentence.words().at(0).text();
      if (word == "missing") throw std::runtime_error("missing");
      items.add(sentence, word);
    }
  };
  road.run = [&trace](std::span<const std::string> words) {
    std::string batch;
    for (const std::string& word : words) batch += (batch.empty() ? "" : " ") + word;
    trace.runs.push_back(batch);
    for (const std::string& word : words) {
      if (word == "bad" || (word == "shy" && words.size() > 1)) throw std::runtime_error(word);
      if (word == "stop") throw CallInterrupted();
    }
    return std::vector<std::int32_t>(words.size(), 1);
  };
  road.store = [](Sentence& sentence, std::int32_t&& result) { sentence.set_sentiment(result); };
  road.finish = [&trace, &documents](Document& document) {
    for (std::size_t d = 0; d < documents.size(); ++d)
      if (documents[d].storage() == document.storage()) trace.finished.push_back(d);
  };
  return road;
}

// The documents' words, each stored one marked "*", the documents separated by "|".
std::string stored(const std::vector<Document>& documents) {
  std::string text;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    if (d > 0) text += " |";
    for (const Sentence& sentence : documents[d].sentences()) {
      text += ' ';
      text += sentence.words().at(0).text();
      if (sentence.sentiment()) text += '*';
    }
  }
  return text;
}

struct Case {
  const char* name;
  std::vector<std::vector<std::string>> documents;
  Rule rule;
  std::optional<std::string> error;  // "stop" for a stop; none when the call succeeds
  std::vector<std::string> runs;
  std::string stored;
  std::vector<std::size_t> finished;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Everything runs: one shared batch, every document stored and finished in order, and
      // documents without items cost no run.
      {"success", {{}, {"a", "b"}, {}, {"c"}}, Rule::kStoreNothing, std::nullopt,
       {"a b c"}, " | a* b* | | c*", {0, 1, 2, 3}},
      {"success", {{}, {"a", "b"}, {}, {"c"}}, Rule::kStoreDocumentsBefore, std::nullopt,
       {"a b c"}, " | a* b* | | c*", {0, 1, 2, 3}},
      {"success", {{}, {"a", "b"}, {}, {"c"}}, Rule::kStoreItemsBefore, std::nullopt,
       {"a b c"}, " | a* b* | | c*", {0, 1, 2, 3}},
      {"no documents", {}, Rule::kStoreItemsBefore, std::nullopt, {}, "", {}},

      // A sentence fails wherever it runs.
      {"failing sentence", {{"a", "b"}, {"c", "bad", "e"}, {"f"}}, Rule::kStoreNothing, "bad",
       {"a b c bad e f"}, " a b | c bad e | f", {}},
      {"failing sentence", {{"a", "b"}, {"c", "bad", "e"}, {"f"}}, Rule::kStoreDocumentsBefore,
       "bad", {"a b c bad e f", "a b", "c bad e"}, " a* b* | c bad e | f", {0}},
      {"failing sentence", {{"a", "b"}, {"c", "bad", "e"}, {"f"}}, Rule::kStoreItemsBefore, "bad",
       {"a b c bad e f", "a b", "c bad e", "c", "bad"}, " a* b* | c* bad e | f", {0}},
      // A lone document is not run twice as a whole.
      {"failing sentence, one document", {{"a", "bad", "c"}}, Rule::kStoreDocumentsBefore, "bad",
       {"a bad c"}, " a bad c", {}},
      {"failing sentence, one document", {{"a", "bad", "c"}}, Rule::kStoreItemsBefore, "bad",
       {"a bad c", "a", "bad"}, " a* bad c", {}},

      // A failure that only the shared batch meets leaves what success leaves, except where
      // nothing may be stored.
      {"batch failure", {{"a"}, {"shy"}, {"b", "c"}}, Rule::kStoreNothing, "shy",
       {"a shy b c"}, " a | shy | b c", {}},
      {"batch failure", {{"a"}, {"shy"}, {"b", "c"}}, Rule::kStoreDocumentsBefore, std::nullopt,
       {"a shy b c", "a", "shy", "b c"}, " a* | shy* | b* c*", {0, 1, 2}},
      {"batch failure", {{"a", "shy"}, {"b"}}, Rule::kStoreItemsBefore, std::nullopt,
       {"a shy b", "a shy", "a", "shy", "b"}, " a* shy* | b*", {0, 1}},

      // A sentence that cannot be gathered fails after the sentences before it, as the rule
      // says; nothing after it is gathered.
      {"gathering fails", {{"a"}, {"b", "missing", "c"}, {"d"}}, Rule::kStoreNothing, "missing",
       {}, " a | b missing c | d", {}},
      {"gathering fails", {{"a"}, {"b", "missing", "c"}, {"d"}}, Rule::kStoreDocumentsBefore,
       "missing", {"a"}, " a* | b missing c | d", {0}},
      {"gathering fails", {{"a"}, {"b", "missing", "c"}, {"d"}}, Rule::kStoreItemsBefore,
       "missing", {"a b"}, " a* | b* missing c | d", {0}},
      // ... and a sentence before it that fails to run comes first.
      {"failure before gathering fails", {{"a", "bad"}, {"missing"}}, Rule::kStoreItemsBefore,
       "bad", {"a bad", "a", "bad"}, " a* bad | missing", {}},
      {"failure before gathering fails", {{"a", "bad"}, {"missing"}},
       Rule::kStoreDocumentsBefore, "bad", {"a bad"}, " a bad | missing", {}},

      // A stop is neither retried nor swallowed.
      {"stop", {{"a"}, {"stop", "b"}}, Rule::kStoreNothing, "stop", {"a stop b"},
       " a | stop b", {}},
      {"stop", {{"a"}, {"stop", "b"}}, Rule::kStoreDocumentsBefore, "stop", {"a stop b"},
       " a | stop b", {}},
      {"stop", {{"a"}, {"stop", "b"}}, Rule::kStoreItemsBefore, "stop", {"a stop b"},
       " a | stop b", {}},
      // A stop while sentences run one at a time keeps those stored before it.
      {"stop while retrying", {{"a", "shy", "stop", "b"}}, Rule::kStoreItemsBefore, "stop",
       {"a shy stop b", "a", "shy", "stop"}, " a* shy* stop b", {}},
      {"stop while retrying", {{"shy"}, {"a"}, {"stop"}}, Rule::kStoreDocumentsBefore, "stop",
       {"shy a stop", "shy", "a", "stop"}, " shy* | a* | stop", {0, 1}},
  };
  return table;
}

const char* rule_name(Rule rule) {
  switch (rule) {
    case Rule::kStoreNothing: return "store nothing";
    case Rule::kStoreDocumentsBefore: return "store documents before";
    case Rule::kStoreItemsBefore: return "store items before";
  }
  return "";
}

TEST(DocumentRoad, EachRuleLeavesWhatItSays) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.name) + ", " + rule_name(c.rule));
    std::vector<Document> documents = documents_of(c.documents);
    Trace trace;
    const Road road = fake_road(trace, documents);
    std::optional<std::string> error;
    try {
      const std::vector<Document> returned = road.annotate(documents, c.rule);
      ASSERT_EQ(returned.size(), documents.size());
      for (std::size_t d = 0; d < documents.size(); ++d)
        EXPECT_EQ(returned[d].storage(), documents[d].storage());
    } catch (const CallInterrupted&) {
      error = "stop";
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(trace.runs, c.runs);
    EXPECT_EQ(stored(documents), c.stored);
    EXPECT_EQ(trace.finished, c.finished);
  }
}

TEST(DocumentRoad, OneDocumentComesBackAnnotated) {
  std::vector<Document> documents = documents_of({{"a", "b"}});
  Trace trace;
  const Road road = fake_road(trace, documents);
  const Document returned = road.annotate(documents[0], Rule::kStoreItemsBefore);
  EXPECT_EQ(returned.storage(), documents[0].storage());
  EXPECT_EQ(stored(documents), " a* b*");
  EXPECT_EQ(trace.finished, std::vector<std::size_t>{0});
}

}  // namespace
}  // namespace corvane
