/*
 * Tests for the processor framework: the table of eleven built-in processors, the defaults of the
 * Processor base class, and Pipeline::check_requirements. Two local subclasses exercise the base
 * class. MarkingProcessor overrides process to mark and sometimes fail, and BareProcessor
 * overrides nothing. The requirements helpers build processors from table names and turn a check
 * into a string, where empty means it passed, so many cases fit one table.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/pipeline.h"
#include "core/processor.h"
#include "core/processor_table.h"
#include "support/fake_processors.h"

namespace corvane {
namespace {

// Rows are compared by index, so the table's order is part of what is tested. Each row provides
// exactly its own name.
TEST(ProcessorSpecTable, ListsTheElevenProcessorsWithTheirRequirements) {
  struct Row {
    const char* name;
    std::vector<std::string> requirements;
    const char* module;
  };
  const std::vector<Row> expected = {
      {"langid", {}, "extended"},
      {"tokenize", {}, "ud"},
      {"mwt", {"tokenize"}, "ud"},
      {"pos", {"tokenize"}, "ud"},
      {"lemma", {"tokenize"}, "ud"},
      {"depparse", {"tokenize", "pos", "lemma"}, "ud"},
      {"ner", {"tokenize"}, "extended"},
      {"sentiment", {"tokenize"}, "extended"},
      {"constituency", {"tokenize", "pos"}, "extended"},
      {"coref", {"tokenize"}, "coref"},
      {"morphseg", {"tokenize"}, "extended"},
  };
  const auto table = processor_spec_table();
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(table[i].name, expected[i].name);
    EXPECT_EQ(table[i].requirements, expected[i].requirements);
    EXPECT_EQ(table[i].provides, std::vector<std::string>{expected[i].name});
    EXPECT_EQ(table[i].module, expected[i].module);
    EXPECT_TRUE(is_processor_name(expected[i].name));
  }
  for (const char* name : {"Tokenize", " tokenize", "tokenize ", "", "lemmas"}) {
    EXPECT_FALSE(is_processor_name(name));
  }
}

// Each call builds a fresh vector. Editing and shortening the first result leaves the second with
// 11 rows and an empty first requirement list.
TEST(ProcessorSpecTable, EveryCallBuildsAnIndependentTable) {
  auto first = processor_spec_table();
  first[0].requirements.push_back("changed");
  first.pop_back();
  const auto second = processor_spec_table();
  EXPECT_EQ(second.size(), 11u);
  EXPECT_TRUE(second[0].requirements.empty());
}

// Returns the single row equal to a spec built from the same name, requirements and module. The
// lookup is case sensitive, so "POS" is unknown.
TEST(ProcessorSpecTable, BuiltinRowsAreLookedUpByExactName) {
  EXPECT_EQ(builtin_processor_spec("constituency"),
            ProcessorSpec("constituency", {"tokenize", "pos"}, "extended"));
  try {
    builtin_processor_spec("POS");
    ADD_FAILURE() << "accepted POS";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown processor: 'POS'");
  }
}

// A processor with a table row of the test's choosing whose `process` marks a document as
// seen and fails on the text "stop".
class MarkingProcessor : public Processor {
 public:
  MarkingProcessor() : Processor(ProcessorSpec("marker", {}, "ud")) {}
  Document process(Document document) const override {
    // Throwing before set_lang leaves the failing document without a language, which the test
    // below checks.
    if (document.text() == "stop") throw std::runtime_error("stopped");
    document.set_lang("seen");
    // Appending "!" makes each result distinguishable from its input.
    return Document(document.text() + "!");
  }
};

// The base class alone: nothing overridden.
class BareProcessor : public Processor {
 public:
  explicit BareProcessor(ProcessorSpec spec) : Processor(std::move(spec)) {}
};

// The base process throws "not implemented" using the spec's name and sets no language.
TEST(ProcessorBase, ProcessReportsThatNativeInferenceIsNotImplemented) {
  const BareProcessor processor(ProcessorSpec("custom", {"tokenize"}, "extended"));
  EXPECT_FALSE(processor.implemented());
  EXPECT_FALSE(processor.bundle_path().has_value());
  Document document("text");
  try {
    processor.process(document);
    ADD_FAILURE() << "process returned";
  } catch (const ProcessorNotImplementedError& e) {
    EXPECT_STREQ(e.what(),
                 "the 'custom' processor is registered but native inference is not implemented");
  }
  EXPECT_FALSE(document.lang().has_value());
  // An empty list never reaches `process`.
  EXPECT_TRUE(processor.bulk_process({}).empty());
  try {
    processor.bulk_process({Document("a"), Document("b")});
    ADD_FAILURE() << "bulk_process returned";
  } catch (const ProcessorNotImplementedError& e) {
    // When the base refusal passes through bulk_process, it carries no index note.
    EXPECT_TRUE(e.notes().empty());  // no document is at fault
  }
}

// Results come back in input order. On a failure, the original exception type and message are
// rethrown, with a note naming the failing index. Here "stop" is the second document, so the note
// reads "in documents[1]".
TEST(ProcessorBase, BulkProcessPutsEachResultInItsSlotAndStopsAtTheFirstError) {
  const MarkingProcessor processor;
  std::vector<Document> documents = {Document("a"), Document("b")};
  const auto results = processor.bulk_process(documents);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].text(), "a!");
  EXPECT_EQ(results[1].text(), "b!");

  std::vector<Document> stopped = {Document("x"), Document("stop"), Document("y")};
  try {
    processor.bulk_process(stopped);
    ADD_FAILURE() << "bulk_process returned";
  } catch (const std::runtime_error& e) {
    // The failure names the document by its place in the list.
    EXPECT_STREQ(e.what(), "stopped");
    const ErrorNotes* notes = notes_of(e);
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->notes(), std::vector<std::string>{"in documents[1]"});
  }
  // The document before the failure keeps its mark, and the one after it is never processed.
  EXPECT_EQ(stopped[0].lang(), "seen");
  EXPECT_FALSE(stopped[1].lang().has_value());
  EXPECT_FALSE(stopped[2].lang().has_value());
}

// The outcome of a requirements check: empty when it passes, else the message.
std::string requirements_failure(const std::vector<std::shared_ptr<Processor>>& processors) {
  try {
    Pipeline::check_requirements(processors);
    return "";
  } catch (const ProcessorRequirementsError& e) {
    return e.what();
  }
}

// Processors with the table's rows for `names`.
std::vector<std::shared_ptr<Processor>> unloaded(const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<Processor>> processors;
  for (const auto& name : names) {
    processors.push_back(std::make_shared<testing::FakeProcessor>(name));
  }
  return processors;
}

// Requirements must be provided by processors earlier in the list, and the list is never
// reordered. In {"tokenize", "constituency", "pos"}, only tokenize precedes constituency, so "pos"
// is missing. Missing names appear in declared order, joined by ", ".
TEST(RequirementsCheck, ReportsTheFirstProcessorMissingSomethingWithoutReordering) {
  struct Case {
    std::vector<std::string> names;
    std::string failure;
  };
  const Case cases[] = {
      {{}, ""},
      {{"tokenize", "mwt", "pos", "lemma", "depparse"}, ""},
      {{"tokenize", "pos", "constituency"}, ""},
      {{"langid"}, ""},
      {{"langid", "tokenize", "ner", "sentiment", "coref", "morphseg"}, ""},
      {{"pos", "tokenize"}, "processor 'pos' is missing requirements: tokenize"},
      {{"tokenize", "depparse"}, "processor 'depparse' is missing requirements: pos, lemma"},
      {{"tokenize", "pos", "depparse"}, "processor 'depparse' is missing requirements: lemma"},
      // Only the first failing processor is reported.
      {{"depparse", "constituency"},
       "processor 'depparse' is missing requirements: tokenize, pos, lemma"},
      {{"tokenize", "constituency", "pos"},
       "processor 'constituency' is missing requirements: pos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    EXPECT_EQ(requirements_failure(unloaded(c.names)), c.failure);
  }
}

// A processor's own provides never count for itself. A duplicated requirement is reported once per
// occurrence, and both copies are met by one earlier tokenize.
TEST(RequirementsCheck, AProcessorNeverSatisfiesItself) {
  const auto self = std::make_shared<BareProcessor>(ProcessorSpec("self", {"self"}, "ud"));
  EXPECT_EQ(requirements_failure({self}), "processor 'self' is missing requirements: self");
  const auto twice =
      std::make_shared<BareProcessor>(ProcessorSpec("twice", {"tokenize", "tokenize"}, "ud"));
  EXPECT_EQ(requirements_failure({twice}),
            "processor 'twice' is missing requirements: tokenize, tokenize");
  EXPECT_EQ(requirements_failure({unloaded({"tokenize"}).at(0), twice}), "");
}

}  // namespace
}  // namespace corvane
