/*
 * Tests for each concrete processor class, first without a model and then loaded from test bundles
 * through fake plans. Unloaded processors are made from the spec table and must keep that row
 * while refusing every inference call with ProcessorNotImplementedError. Loaded processors use the
 * FakePlanTest fixture, whose plan_calls() log records each load and inference call in order. The
 * tests compare that log with exact expected sequences, so some of them clear it after
 * construction to leave only the processing calls. message_of turns an expected exception into its
 * message so EXPECT_EQ can compare it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/errors.h"
#include "core/processor_factory.h"
#include "core/processors/constituency_processor.h"
#include "core/processors/coref_processor.h"
#include "core/processors/depparse_processor.h"
#include "core/processors/langid_processor.h"
#include "core/processors/lemma_processor.h"
#include "core/processors/morphseg_processor.h"
#include "core/processors/mwt_processor.h"
#include "core/processors/ner_processor.h"
#include "core/processors/pos_processor.h"
#include "core/processors/sentiment_processor.h"
#include "core/processors/tokenize_processor.h"
#include "core/processor_table.h"
#include "support/test_models.h"

namespace corvane {
namespace {

using testing::FakePlanTest;
using testing::plan_calls;
using testing::test_bundle;
using Calls = std::vector<std::string>;

// Runs `call` and returns the what() text of an `Error` it throws, or "(no error)" when nothing is
// thrown, so a missing throw shows up as a readable mismatch. Exceptions of any other type are not
// caught and fail the test themselves.
template <class Error, class Call>
std::string message_of(Call&& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// For every table row, the unloaded processor must report the row unchanged and have no bundle
// path. It must refuse a single document and a non-empty list with one identical message.
TEST(UnloadedProcessors, KeepTheirSpecificationAndRefuseToRun) {
  for (const auto& spec : processor_spec_table()) {
    SCOPED_TRACE(spec.name);
    const auto processor = make_unloaded_processor(spec.name);
    EXPECT_EQ(processor->name(), spec.name);
    EXPECT_EQ(processor->requirements(), spec.requirements);
    EXPECT_EQ(processor->provides(), spec.provides);
    EXPECT_EQ(processor->module(), spec.module);
    EXPECT_FALSE(processor->implemented());
    EXPECT_FALSE(processor->bundle_path().has_value());
    const std::string not_implemented =
        "the '" + spec.name + "' processor is registered but native inference is not implemented";
    Document document("Some text");
    EXPECT_EQ(message_of<ProcessorNotImplementedError>([&] { processor->process(document); }),
              not_implemented);
    EXPECT_EQ(message_of<ProcessorNotImplementedError>(
                  [&] { processor->bulk_process({document, Document("more")}); }),
              not_implemented);
    // An empty list comes back empty without error, so the refusal depends on there being a
    // document to process.
    EXPECT_TRUE(processor->bulk_process({}).empty());
    // The refused call must leave the document without a language.
    EXPECT_FALSE(document.lang().has_value());
  }
}

// Default-constructed processors have no bundle. Their model-specific methods fail with a second
// message, "has no loaded model bundle", which is distinct from the "not implemented" wording that
// process uses.
TEST(UnloadedProcessors, ModelSpecificMethodsNameTheirProcessor) {
  const LangIDProcessor langid;
  const TokenizeProcessor tokenize;
  const MWTProcessor mwt;
  const LemmaProcessor lemma;
  const NERProcessor ner;
  const SentimentProcessor sentiment;
  const ConstituencyProcessor constituency;
  const CorefProcessor coref;
  const MorphSegProcessor morphseg;
  // Each entry pairs the processor name expected in the message with one call, and several
  // processors contribute more than one method.
  const std::vector<std::pair<std::string, std::function<void()>>> methods = {
      {"langid", [&] { langid.identify("text"); }},
      {"langid", [&] { langid.identify_many({"text"}); }},
      {"tokenize", [&] { tokenize.predict_labels("text"); }},
      {"mwt", [&] { mwt.expand("du"); }},
      {"lemma", [&] { lemma.lemmatize("dogs", std::nullopt); }},
      {"ner", [&] { ner.tag({"Paris"}); }},
      {"sentiment", [&] { sentiment.classify({"good"}); }},
      {"sentiment", [&] { sentiment.classify_many({{"good"}}, 5000); }},
      {"constituency", [&] { constituency.uses_xpos(); }},
      {"constituency", [&] { constituency.parse({"a"}, {"DT"}); }},
      {"constituency", [&] { constituency.parse_many({{"a"}}, {{"DT"}}); }},
      {"coref", [&] { coref.predicts_singletons(); }},
      {"coref", [&] { coref.predicts_zero_anaphora(); }},
      {"morphseg", [&] { morphseg.segment("unhappy"); }},
      {"morphseg", [&] { morphseg.segment_many({"unhappy"}); }},
  };
  for (const auto& [name, method] : methods) {
    EXPECT_EQ(message_of<ProcessorNotImplementedError>(method),
              "the '" + name + "' processor has no loaded model bundle");
  }
  // lang_subset is the one accessor here that answers without a bundle, giving an empty list
  // instead of throwing.
  EXPECT_TRUE(langid.lang_subset().empty());
}

// Names are matched exactly. The two dynamic casts check that make_unloaded_processor returns the
// concrete subclass and not only a base Processor.
TEST(UnloadedProcessors, AreMadeByExactName) {
  for (const auto& spec : processor_spec_table()) {
    EXPECT_EQ(make_unloaded_processor(spec.name)->name(), spec.name);
    EXPECT_TRUE(is_processor_name(spec.name));
  }
  EXPECT_NE(std::dynamic_pointer_cast<LemmaProcessor>(make_unloaded_processor("lemma")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<MorphSegProcessor>(make_unloaded_processor("morphseg")),
            nullptr);
  // Case changes, surrounding spaces, the empty string and a plural are all rejected with the same
  // invalid_argument message.
  for (const std::string name : {"Tokenize", " tokenize", "tokenize ", "", "lemmas"}) {
    EXPECT_FALSE(is_processor_name(name));
    EXPECT_EQ(message_of<std::invalid_argument>([&] { make_unloaded_processor(name); }),
              "unknown processor: '" + name + "'");
  }
}

// Each test expects the plan log to start empty, which is why counts such as the 11 at the end of
// the next test add up.
class LoadedProcessors : public FakePlanTest {};

TEST_F(LoadedProcessors, ReportTheBundleTheirPlanWasLoadedFrom) {
  for (const auto& spec : processor_spec_table()) {
    SCOPED_TRACE(spec.name);
    // The lemma bundles exist in two variants, "lemma_plain" and "lemma_tagged", so lemma needs an
    // explicit directory. Every other processor's bundle directory has the same name as the
    // processor.
    const auto directory = spec.name == "lemma" ? "lemma_plain" : spec.name;
    const auto processor = make_loaded_processor(spec.name, test_bundle(directory), false, {});
    EXPECT_EQ(processor->name(), spec.name);
    EXPECT_TRUE(processor->implemented());
    EXPECT_EQ(processor->bundle_path(), test_bundle(directory));
  }
  // Eleven rows give eleven loads.
  EXPECT_EQ(plan_calls().size(), 11u);  // every plan loaded once
}

// A copy holds the same plan as its original. Only a single load is logged, so copying never
// reloads the bundle.
TEST_F(LoadedProcessors, CopiesShareTheirPlan) {
  const LemmaProcessor original(test_bundle("lemma_tagged"), false);
  const LemmaProcessor copy = original;
  EXPECT_EQ(copy.plan(), original.plan());
  EXPECT_TRUE(copy.implemented());
  EXPECT_EQ(copy.bundle_path(), original.bundle_path());
  EXPECT_EQ(copy.requirements(), original.requirements());
  EXPECT_EQ(plan_calls(), Calls{"lemma.load(lemma_tagged)"});
}

// The lemmatizer's requirements come from its bundle rather than from its table row alone. A
// tagged model adds "pos", while a plain model and an unloaded processor need only "tokenize".
TEST_F(LoadedProcessors, TheLemmatizerRequiresTheTaggerOnlyWhenItsModelTakesTags) {
  EXPECT_EQ(LemmaProcessor(test_bundle("lemma_tagged"), false).requirements(),
            (Calls{"tokenize", "pos"}));
  EXPECT_EQ(LemmaProcessor(test_bundle("lemma_plain"), false).requirements(), Calls{"tokenize"});
  EXPECT_EQ(LemmaProcessor().requirements(), Calls{"tokenize"});
}

// Coreference takes sentence ids and gives word indices as unsigned values: a negative id
// never reaches the model (Python refuses it as an argument that does not convert).
TEST(CorefPlanInterface, SentenceIdsAndWordIndicesAreUnsigned) {
  // Checked at compile time, so changing the element types or the parameter passing of resolve
  // breaks the build before any test runs.
  static_assert(std::is_same_v<decltype(&CorefPlan::resolve),
                               CorefPrediction (CorefPlan::*)(const std::vector<std::string>&,
                                                              const std::vector<std::uint64_t>&,
                                                              std::vector<std::string>) const>);
  static_assert(std::is_same_v<decltype(CorefPrediction::word_clusters),
                               std::vector<std::vector<std::uint64_t>>>);
  static_assert(std::is_same_v<decltype(CorefPrediction::zero_words),
                               std::vector<std::vector<std::uint64_t>>>);
  // A default prediction has all three cluster lists empty and can be copied.
  const CorefPrediction made;
  const CorefPrediction copy = made;
  EXPECT_TRUE(copy.word_clusters.empty());
  EXPECT_TRUE(copy.span_clusters.empty());
  EXPECT_TRUE(copy.zero_words.empty());
}

// A missing directory and a bundle of the wrong kind both surface as ModelBundleError from the
// constructor. The second message names the kind expected and the kind found.
TEST_F(LoadedProcessors, LoadingErrorsReachTheCaller) {
  EXPECT_THROW(POSProcessor(test_bundle("missing"), false), ModelBundleError);
  EXPECT_EQ(message_of<ModelBundleError>([] { NERProcessor(test_bundle("pos"), false); }),
            "expected a ner bundle, got 'pos'");
}

TEST_F(LoadedProcessors, ModelSpecificMethodsForwardToTheirPlan) {
  // The third argument is the language subset. It is returned by lang_subset and passed to the
  // plan on every identify call, as the "in [fr|de]" entries below show.
  const LangIDProcessor langid(test_bundle("langid"), false, {"fr", "de"});
  EXPECT_EQ(langid.lang_subset(), (Calls{"fr", "de"}));
  EXPECT_EQ(langid.identify("fr bonjour"), "fr");
  EXPECT_EQ(langid.identify_many({"de hallo", "en hello"}), (Calls{"de", "en"}));
  EXPECT_EQ(TokenizeProcessor(test_bundle("tokenize"), false).predict_labels("ab"),
            (std::vector<int>{0, 2}));
  EXPECT_EQ(MWTProcessor(test_bundle("mwt"), false).expand("du"), "du");
  EXPECT_EQ(LemmaProcessor(test_bundle("lemma_tagged"), false).lemmatize("Dogs", "NOUN"), "dogs");
  EXPECT_EQ(NERProcessor(test_bundle("ner"), false).tag({"in", "Paris"}), (Calls{"O", "O"}));
  const SentimentProcessor sentiment(test_bundle("sentiment"), false);
  EXPECT_EQ(sentiment.classify({"very", "good"}), 2);
  // The batch size 7 reaches the plan unchanged in the logged classify_many call.
  EXPECT_EQ(sentiment.classify_many({{"a"}, {"b", "c", "d"}}, 7), (std::vector<std::int64_t>{1, 3}));
  const ConstituencyProcessor constituency(test_bundle("constituency"), false);
  EXPECT_TRUE(constituency.uses_xpos());
  // parse_many is logged below as a "constituency.parse" entry for its one sentence, not as a
  // separate batch call.
  EXPECT_EQ(constituency.parse({"a", "b"}, {"DT", "NN"}).to_string(), "(ROOT a b)");
  EXPECT_EQ(constituency.parse_many({{"c"}}, {{"NN"}}).at(0).to_string(), "(ROOT c)");
  const CorefProcessor coref(test_bundle("coref"), false);
  // These two coref queries add no entry to the log, so they are answered without a recorded plan
  // call.
  EXPECT_TRUE(coref.predicts_singletons());
  EXPECT_FALSE(coref.predicts_zero_anaphora());
  const MorphSegProcessor morphseg(test_bundle("morphseg"), false);
  EXPECT_EQ(morphseg.segment("unhappy"), Calls{"unhappy"});
  EXPECT_EQ(morphseg.segment_many({"a", "b"}), (std::vector<Calls>{{"a"}, {"b"}}));

  // Snapshots the log so it can be compared as a whole against the expected order of loads and
  // calls.
  const Calls operations(plan_calls().begin(), plan_calls().end());
  const Calls expected = {
      "langid.load(langid)",
      "langid.identify(fr bonjour in [fr|de])",
      "langid.identify_many(de hallo|en hello in [fr|de])",
      "tokenize.load(tokenize)",
      "tokenize.predict_labels(ab)",
      "mwt.load(mwt)",
      "mwt.expand(du)",
      "lemma.load(lemma_tagged)",
      "lemma.lemmatize(Dogs/NOUN)",
      "ner.load(ner)",
      "ner.tag(in|Paris)",
      "sentiment.load(sentiment)",
      "sentiment.classify(very|good)",
      "sentiment.classify_many(2 sentences, batch 7)",
      "constituency.load(constituency)",
      "constituency.parse(a|b / DT|NN)",
      "constituency.parse(c / NN)",
      "coref.load(coref)",
      "morphseg.load(morphseg)",
      "morphseg.segment(unhappy)",
      "morphseg.segment_many(a|b)",
  };
  EXPECT_EQ(operations, expected);
}

// One table-driven check of how each processor passes documents to its plan. mwt sends each
// document of a list separately, while every other processor here sends the whole list as one
// process_many call.
TEST_F(LoadedProcessors, DocumentsGoToTheirPlanOneAtATimeOrAsAWholeList) {
  struct Case {
    std::string name;
    std::string bundle;
    Calls single;
    Calls list;
  };
  const std::vector<Case> cases = {
      {"mwt", "mwt", {"mwt.process(a)"}, {"mwt.process(b)", "mwt.process(c)"}},
      {"pos", "pos", {"pos.process(a)"}, {"pos.process_many(b|c)"}},
      {"lemma", "lemma_plain", {"lemma.process(a)"}, {"lemma.process_many(b|c)"}},
      {"depparse", "depparse", {"depparse.process(a)"}, {"depparse.process_many(b|c)"}},
      {"ner", "ner", {"ner.process(a)"}, {"ner.process_many(b|c)"}},
      {"sentiment", "sentiment", {"sentiment.process(a)"}, {"sentiment.process_many(b|c)"}},
      {"constituency",
       "constituency",
       {"constituency.process(a)"},
       {"constituency.process_many(b|c)"}},
      {"coref", "coref", {"coref.process(a)"}, {"coref.process_many(b|c)"}},
      {"morphseg", "morphseg", {"morphseg.process(a)"}, {"morphseg.process_many(b|c)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto processor = make_loaded_processor(c.name, test_bundle(c.bundle), false, {});
    // Clearing after construction drops the load entry, so only the processing calls are compared.
    plan_calls().clear();
    const Document a("a");
    // The returned document must equal the one passed in, meaning these processors annotate rather
    // than replace.
    EXPECT_EQ(processor->process(a), a);  // annotated in place
    EXPECT_EQ(plan_calls(), c.single);
    plan_calls().clear();
    const std::vector<Document> list = {Document("b"), Document("c")};
    EXPECT_EQ(processor->bulk_process(list), list);
    EXPECT_EQ(plan_calls(), c.list);
  }
}

// The tokenizer returns a different document with the same text and three words. Its language is
// the model's ("en") even though the input says "fr".
TEST_F(LoadedProcessors, TheTokenizerReturnsANewDocumentInItsModelsLanguage) {
  const TokenizeProcessor tokenize(test_bundle("tokenize"), false);
  Document given("fr Bonjour Monde");
  given.set_lang("fr");
  const Document tokenized = tokenize.process(given);
  EXPECT_NE(tokenized, given);
  EXPECT_EQ(tokenized.text(), given.text());
  EXPECT_EQ(tokenized.lang(), "en");
  EXPECT_EQ(tokenized.num_words(), 3u);
  // The input keeps its own language and gets no words.
  EXPECT_EQ(given.lang(), "fr");
  EXPECT_EQ(given.num_words(), 0u);

  const auto list = tokenize.bulk_process({Document("a b"), Document("c")});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].num_words(), 2u);
  EXPECT_EQ(list[1].text(), "c");
  // The list goes to the plan in one process_many call.
  EXPECT_EQ(plan_calls().back(), "tokenize.process_many(a b|c)");
}

// Language identification writes the language onto the given document.
TEST_F(LoadedProcessors, LanguageIdentificationSetsLanguagesAndLeavesEmptyDocumentsAsTheyAre) {
  const LangIDProcessor langid(test_bundle("langid"), false, {});
  Document one("de Guten Tag");
  EXPECT_EQ(langid.process(one), one);
  EXPECT_EQ(one.lang(), "de");
  // An empty document has no character to identify: the model is not asked, the language
  // stays, alone or in a list.
  Document empty("");
  empty.set_lang("xx");
  const auto calls = plan_calls().size();
  EXPECT_EQ(langid.process(empty).lang(), "xx");
  EXPECT_EQ(plan_calls().size(), calls);

  const std::vector<Document> list = {Document("fr un"), Document(""), empty, Document("en two")};
  EXPECT_EQ(langid.bulk_process(list), list);
  EXPECT_EQ(list[0].lang(), "fr");
  EXPECT_FALSE(list[1].lang().has_value());
  EXPECT_EQ(list[2].lang(), "xx");
  EXPECT_EQ(list[3].lang(), "en");
  // Only the two non-empty texts are sent, and the empty subset shows as "[]".
  EXPECT_EQ(plan_calls().back(), "langid.identify_many(fr un|en two in [])");
  // identify itself rejects empty text, so the skip for empty documents happens in process and
  // bulk_process, not in the plan call.
  EXPECT_THROW(langid.identify(""), LangIDModelError);
}

// With the fake fault set, the plan returns one language for two texts. bulk_process must throw
// with both counts in the message.
TEST_F(LoadedProcessors, LanguageIdentificationChecksThatEveryTextGotALanguage) {
  const LangIDProcessor langid(test_bundle("langid"), false, {});
  testing::fake_plan_faults().langid_answers_one_short = true;
  const std::vector<Document> list = {Document("fr un"), Document("en two")};
  EXPECT_EQ(message_of<LangIDModelError>([&] { langid.bulk_process(list); }),
            "language identification must return one language per text: got 1 for 2 texts");
  // Neither document gets a language, so the count is checked before any result is written back.
  EXPECT_FALSE(list[0].lang().has_value());
  EXPECT_FALSE(list[1].lang().has_value());
}

}  // namespace
}  // namespace corvane
