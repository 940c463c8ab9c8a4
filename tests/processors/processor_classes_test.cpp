// The engine's processor classes over their real plans (the small models of the test model
// directory): construction loaded and unloaded, their rows of the processor table, the
// factory that makes them by name, and how they hand documents and model-specific calls to
// their plans.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "core/errors.h"
#include "core/model_bundle.h"
#include "core/processor_table.h"
#include "processors/builtin_processors.h"
#include "processors/constituency_processor.h"
#include "processors/coref_processor.h"
#include "processors/depparse_processor.h"
#include "processors/langid_processor.h"
#include "processors/lemma_processor.h"
#include "processors/morphseg_processor.h"
#include "processors/mwt_processor.h"
#include "processors/ner_processor.h"
#include "processors/plan_processor.h"
#include "processors/pos_processor.h"
#include "processors/sentiment_processor.h"
#include "processors/tokenize_processor.h"
#include "../models/one_intra_op_thread.h"

namespace corvane {
namespace {

using Calls = std::vector<std::string>;

// The bundle directory `name` of the English test models.
std::filesystem::path test_bundle(const std::string& name) {
  // The path is only joined, never checked, so a directory that does not exist fails only when a
  // processor tries to load from it, as with "missing" in LoadingErrorsReachTheCaller.
  return std::filesystem::path(CORVANE_TEST_MODEL_DIR) / "1.14.0" / "en" / name;
}

// Gives the what() text of an Error thrown by call, or "(no error)" when nothing is thrown, so a
// failed expectation prints a readable value; an exception of any other type leaves this function
// and fails the test.
template <class Error, class Call>
std::string message_of(Call&& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// The class that runs each row of the processor table.
const std::vector<std::pair<std::string, std::type_index>>& processor_classes() {
  // AreMadeByExactName compares this list with processor_spec_table() index by index, so entries
  // must keep the table's order and count.
  static const std::vector<std::pair<std::string, std::type_index>> classes = {
      {"langid", typeid(LangIDProcessor)},
      {"tokenize", typeid(TokenizeProcessor)},
      {"mwt", typeid(MWTProcessor)},
      {"pos", typeid(POSProcessor)},
      {"lemma", typeid(LemmaProcessor)},
      {"depparse", typeid(DepparseProcessor)},
      {"ner", typeid(NERProcessor)},
      {"sentiment", typeid(SentimentProcessor)},
      {"constituency", typeid(ConstituencyProcessor)},
      {"coref", typeid(CorefProcessor)},
      {"morphseg", typeid(MorphSegProcessor)},
  };
  return classes;
}

// Every row of the table is built without a bundle; it must still report its table row, and any
// document work must fail.
TEST(UnloadedProcessors, KeepTheirTableRowAndRefuseToRun) {
  for (const auto& spec : processor_spec_table()) {
    SCOPED_TRACE(spec.name);
    const auto processor = make_unloaded_processor(spec.name);
    EXPECT_EQ(processor->name(), spec.name);
    EXPECT_EQ(processor->requirements(), spec.requirements);
    EXPECT_EQ(processor->provides(), spec.provides);
    EXPECT_EQ(processor->module(), spec.module);
    EXPECT_FALSE(processor->implemented());
    EXPECT_FALSE(processor->bundle_path().has_value());
    // A single document and a list of two give the same message, so both paths reach the same
    // not-implemented check.
    const std::string not_implemented =
        "the '" + spec.name + "' processor is registered but native inference is not implemented";
    Document document("Some text");
    EXPECT_EQ(message_of<ProcessorNotImplementedError>([&] { processor->process(document); }),
              not_implemented);
    EXPECT_EQ(message_of<ProcessorNotImplementedError>(
                  [&] { processor->bulk_process({document, Document("more")}); }),
              not_implemented);
    // An empty list is answered with an empty result rather than the error, even with no plan.
    EXPECT_TRUE(processor->bulk_process({}).empty());
    // The failed calls set no language on the document.
    EXPECT_FALSE(document.lang().has_value());
  }
}

// Default-constructed processors have no bundle; each model-specific method must throw
// ProcessorNotImplementedError with a message that names its processor and differs from the
// document-processing message above.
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
  // Both entries named "langid", "sentiment", "constituency" or "coref" give the same text, since
  // the message carries only the processor's name.
  for (const auto& [name, method] : methods) {
    EXPECT_EQ(message_of<ProcessorNotImplementedError>(method),
              "the '" + name + "' processor has no loaded model bundle");
  }
  // Asking an unloaded language identifier for its subset is not an error and gives an empty list.
  EXPECT_TRUE(langid.lang_subset().empty());
}

TEST(UnloadedProcessors, AreMadeByExactName) {
  const auto table = processor_spec_table();
  // ASSERT stops the test on a count mismatch, so the indexing below never runs past either list.
  ASSERT_EQ(processor_classes().size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [name, type] = processor_classes()[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(table[i].name, name);
    const auto processor = make_unloaded_processor(name);
    EXPECT_EQ(processor->name(), name);
    // typeid of the dereferenced pointer checks the concrete class the factory built, not only the
    // name it reports.
    EXPECT_EQ(std::type_index(typeid(*processor)), type);
    EXPECT_TRUE(is_processor_name(name));
  }
  // Names that differ only by case, a leading or trailing space, emptiness or an extra letter are
  // all refused, so matching is exact with no trimming or case folding.
  for (const std::string name : {"Tokenize", " tokenize", "tokenize ", "", "lemmas"}) {
    EXPECT_FALSE(is_processor_name(name));
    EXPECT_EQ(message_of<std::invalid_argument>([&] { make_unloaded_processor(name); }),
              "unknown processor: '" + name + "'");
    // The pos bundle exists, so the refusal here comes from the name alone, and the loaded factory
    // words it exactly as the unloaded one.
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { make_loaded_processor(name, test_bundle("pos"), false, {}); }),
              "unknown processor: '" + name + "'");
  }
}

// Every test that loads a real plan runs under this fixture.
class LoadedProcessors : public testing::OneIntraOpThreadTest {};

TEST_F(LoadedProcessors, ReportTheBundleTheirPlanWasLoadedFrom) {
  for (const auto& [name, type] : processor_classes()) {
    SCOPED_TRACE(name);
    // The lemma row has no bundle directory of its own name; the plain lemmatizer's bundle stands
    // for it here.
    const auto directory = name == "lemma" ? "lemma_plain" : name;
    const auto processor = make_loaded_processor(name, test_bundle(directory), false, {});
    EXPECT_EQ(std::type_index(typeid(*processor)), type);
    EXPECT_EQ(processor->name(), name);
    EXPECT_TRUE(processor->implemented());
    EXPECT_EQ(processor->bundle_path(), test_bundle(directory));
  }
}

TEST_F(LoadedProcessors, CopiesShareTheirPlan) {
  const LemmaProcessor original(test_bundle("lemma_tagged"), false);
  const LemmaProcessor copy = original;
  EXPECT_EQ(copy.plan(), original.plan());
  // A count of 2 shows the copy took the same shared plan instead of loading the bundle again; it
  // also requires that nothing else holds that plan at this point.
  EXPECT_EQ(original.plan().use_count(), 2);  // one plan, loaded once, held by both
  EXPECT_TRUE(copy.implemented());
  EXPECT_EQ(copy.bundle_path(), original.bundle_path());
  EXPECT_EQ(copy.requirements(), original.requirements());
}

// The requirements come from the loaded model: the tagged bundle adds "pos", the plain bundle does
// not, and an unloaded lemmatizer reports only "tokenize".
TEST_F(LoadedProcessors, TheLemmatizerRequiresTheTaggerOnlyWhenItsModelTakesTags) {
  EXPECT_EQ(LemmaProcessor(test_bundle("lemma_tagged"), false).requirements(),
            (Calls{"tokenize", "pos"}));
  EXPECT_EQ(LemmaProcessor(test_bundle("lemma_plain"), false).requirements(), Calls{"tokenize"});
  EXPECT_EQ(LemmaProcessor().requirements(), Calls{"tokenize"});
}

// Coreference takes sentence ids and gives word indices as unsigned values: a negative id
// never reaches the model (Python refuses it as an argument that does not convert).
TEST(CorefPlanInterface, SentenceIdsAndWordIndicesAreUnsigned) {
  // Compilation fails if resolve's parameter types change, for instance if sentence ids became
  // signed; its third argument, a vector of strings, is taken by value.
  static_assert(std::is_same_v<decltype(&CorefPlan::resolve),
                               CorefPrediction (CorefPlan::*)(const std::vector<std::string>&,
                                                              const std::vector<std::uint64_t>&,
                                                              std::vector<std::string>) const>);
  static_assert(std::is_same_v<decltype(CorefPrediction::word_clusters),
                               std::vector<std::vector<std::uint64_t>>>);
  static_assert(std::is_same_v<decltype(CorefPrediction::zero_words),
                               std::vector<std::vector<std::uint64_t>>>);
  // A default prediction and its copy have no word clusters, span clusters or zero words.
  const CorefPrediction made;
  const CorefPrediction copy = made;
  EXPECT_TRUE(copy.word_clusters.empty());
  EXPECT_TRUE(copy.span_clusters.empty());
  EXPECT_TRUE(copy.zero_words.empty());
}

TEST_F(LoadedProcessors, LoadingErrorsReachTheCaller) {
  // A bundle directory that does not exist makes the constructor throw ModelBundleError.
  EXPECT_THROW(POSProcessor(test_bundle("missing"), false), ModelBundleError);
  // A real bundle of another kind is refused with the kind it found, here 'pos'.
  EXPECT_EQ(message_of<NERModelError>([] { NERProcessor(test_bundle("pos"), false); }),
            "expected an NER bundle, got 'pos'");
}

// Each method gives what its plan gives for the same arguments; the language identifier adds
// its subset, which changes the answer for a German text.
TEST_F(LoadedProcessors, ModelSpecificMethodsForwardToTheirPlan) {
  // The subset is kept in the order given and passed to every identification.
  const LangIDProcessor langid(test_bundle("langid"), false, {"fr", "en"});
  EXPECT_EQ(langid.lang_subset(), (Calls{"fr", "en"}));
  // Calling the plan directly with an empty subset gives the answer the processor's subset then
  // changes.
  const auto& identifier = *langid.plan();
  EXPECT_EQ(identifier.identify("Grüße aus Köln", {}), "de");
  EXPECT_EQ(langid.identify("Grüße aus Köln"), identifier.identify("Grüße aus Köln", {"fr", "en"}));
  EXPECT_NE(langid.identify("Grüße aus Köln"), "de");
  EXPECT_EQ(langid.identify_many({"Maß", "déjà vu"}),
            identifier.identify_many({"Maß", "déjà vu"}, {"fr", "en"}));

  const TokenizeProcessor tokenize(test_bundle("tokenize"), false);
  EXPECT_EQ(tokenize.predict_labels("Hi there."), tokenize.plan()->predict_labels("Hi there."));
  const MWTProcessor mwt(test_bundle("mwt"), false);
  EXPECT_EQ(mwt.expand("du"), mwt.plan()->expand("du"));
  const LemmaProcessor lemma(test_bundle("lemma_tagged"), false);
  EXPECT_EQ(lemma.lemmatize("Dogs", "NOUN"), lemma.plan()->lemmatize("Dogs", "NOUN"));
  const NERProcessor ner(test_bundle("ner"), false);
  EXPECT_EQ(ner.tag({"in", "Paris"}), ner.plan()->tag({"in", "Paris"}));
  const SentimentProcessor sentiment(test_bundle("sentiment"), false);
  EXPECT_EQ(sentiment.classify({"very", "good"}), sentiment.plan()->classify({"very", "good"}));
  const std::vector<std::vector<std::string>> sentences = {{"a"}, {"b", "c", "d"}};
  EXPECT_EQ(sentiment.classify_many(sentences, 7), sentiment.plan()->classify_many(sentences, 7));
  const ConstituencyProcessor constituency(test_bundle("constituency"), false);
  EXPECT_EQ(constituency.uses_xpos(), constituency.plan()->uses_xpos());
  // Trees are compared through to_string, which fixes their labels and shape.
  EXPECT_EQ(constituency.parse({"a", "b"}, {"DT", "NN"}).to_string(),
            constituency.plan()->parse({"a", "b"}, {"DT", "NN"}).to_string());
  // The second tree matches a single parse of the same sentence, so sharing a call with a one-word
  // sentence changes neither answer.
  const auto trees = constituency.parse_many({{"c"}, {"a", "b"}}, {{"NN"}, {"DT", "NN"}});
  ASSERT_EQ(trees.size(), 2u);
  EXPECT_EQ(trees[1].to_string(), constituency.plan()->parse({"a", "b"}, {"DT", "NN"}).to_string());
  const CorefProcessor coref(test_bundle("coref"), false);
  EXPECT_EQ(coref.predicts_singletons(), coref.plan()->predicts_singletons());
  EXPECT_EQ(coref.predicts_zero_anaphora(), coref.plan()->predicts_zero_anaphora());
  const MorphSegProcessor morphseg(test_bundle("morphseg"), false);
  EXPECT_EQ(morphseg.segment("unhappy"), morphseg.plan()->segment("unhappy"));
  EXPECT_EQ(morphseg.segment_many({"a", "unhappy"}), morphseg.plan()->segment_many({"a", "unhappy"}));
}

TEST_F(LoadedProcessors, TheTokenizerReturnsANewDocumentInItsModelsLanguage) {
  const TokenizeProcessor tokenize(test_bundle("tokenize"), false);
  Document given("fr Bonjour Monde");
  given.set_lang("fr");
  // process takes the given document and answers with a different one carrying the same text.
  const Document tokenized = tokenize.process(given);
  EXPECT_NE(tokenized, given);
  EXPECT_EQ(tokenized.text(), given.text());
  // The language comes from the tokenizer's model, "en", not from the "fr" set on the input.
  EXPECT_EQ(tokenized.lang(), "en");
  // "fr Bonjour Monde" gives three words, so the leading "fr" is tokenized as an ordinary word.
  EXPECT_EQ(tokenized.num_words(), 3u);
  // The input keeps its language and stays untokenized.
  EXPECT_EQ(given.lang(), "fr");
  EXPECT_EQ(given.num_words(), 0u);

  // Each document of a list is tokenized on its own: "a b" gives two words and "c" one, in list
  // order.
  const auto list = tokenize.bulk_process({Document("a b"), Document("c")});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].num_words(), 2u);
  EXPECT_EQ(list[1].text(), "c");
  EXPECT_EQ(list[1].num_words(), 1u);
}

// A plan that records the document operations it receives and annotates nothing, so that the
// road of documents from a processor to its plan shows.
class RecordingPlan {
 public:
  // The ModelBundle is built from the path, so a RecordingPlan needs a real bundle directory; the
  // cases below borrow the mwt and pos ones.
  RecordingPlan(std::filesystem::path path, bool verify_checksums)
      : bundle_(std::move(path), verify_checksums) {}
  const ModelBundle& bundle() const { return bundle_; }

  // The document is recorded and returned as it came, so the processor's answer can be compared
  // with its input.
  Document process(Document document) const {
    calls().push_back("process(" + document.text() + ")");
    return document;
  }
  std::vector<Document> process_many(std::vector<Document> documents) const {
    std::string texts;
    // Texts are joined with "|", so one call over "b" and "c" records as process_many(b|c) and two
    // calls stay visibly apart.
    for (const auto& document : documents) texts += (texts.empty() ? "" : "|") + document.text();
    calls().push_back("process_many(" + texts + ")");
    return documents;
  }

  // A function-local static shared by every RecordingPlan, and so by both processors below; each
  // check clears it first.
  static Calls& calls() {
    static Calls recorded;
    return recorded;
  }

 private:
  ModelBundle bundle_;
};

class OneDocumentAtATime : public DocumentPlanProcessor<RecordingPlan> {
 public:
  // The default constructor leaves the processor unloaded; the "mwt" name is taken from the
  // processor table.
  OneDocumentAtATime() : DocumentPlanProcessor("mwt") {}
  explicit OneDocumentAtATime(std::filesystem::path path)
      : DocumentPlanProcessor("mwt", std::move(path), false) {}
};

class WholeLists : public BatchPlanProcessor<RecordingPlan> {
 public:
  // Built under the "pos" row of the table, so it takes the requirements and provides of that row.
  WholeLists() : BatchPlanProcessor("pos") {}
  explicit WholeLists(std::filesystem::path path)
      : BatchPlanProcessor("pos", std::move(path), false) {}
};

// Both kinds send a single document to process; for a list of two, one kind makes two process
// calls and the other one process_many call.
TEST(PlanProcessors, HandDocumentsToTheirPlanOneAtATimeOrAsAWholeList) {
  struct Case {
    const char* what;
    std::shared_ptr<Processor> processor;
    std::filesystem::path bundle;
    Calls single;
    Calls list;
  };
  const std::vector<Case> cases = {
      {"one at a time",
       std::make_shared<OneDocumentAtATime>(test_bundle("mwt")),
       test_bundle("mwt"),
       {"process(a)"},
       {"process(b)", "process(c)"}},
      {"whole lists",
       std::make_shared<WholeLists>(test_bundle("pos")),
       test_bundle("pos"),
       {"process(a)"},
       {"process_many(b|c)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.processor->implemented());
    EXPECT_EQ(c.processor->bundle_path(), c.bundle);
    RecordingPlan::calls().clear();
    const Document a("a");
    // RecordingPlan::process returns its argument, so equality shows the processor passes the
    // plan's answer through unchanged.
    EXPECT_EQ(c.processor->process(a), a);  // the plan's answer, unchanged
    EXPECT_EQ(RecordingPlan::calls(), c.single);
    RecordingPlan::calls().clear();
    const std::vector<Document> list = {Document("b"), Document("c")};
    EXPECT_EQ(c.processor->bulk_process(list), list);
    EXPECT_EQ(RecordingPlan::calls(), c.list);
  }
  // Unloaded, both fall back to the base class, which reaches no plan.
  RecordingPlan::calls().clear();
  // Neither unloaded processor has a plan, so both throw before anything is recorded, while an
  // empty list still comes back empty.
  for (const std::shared_ptr<Processor>& unloaded :
       {std::shared_ptr<Processor>(std::make_shared<OneDocumentAtATime>()),
        std::shared_ptr<Processor>(std::make_shared<WholeLists>())}) {
    EXPECT_THROW(unloaded->process(Document("a")), ProcessorNotImplementedError);
    EXPECT_THROW(unloaded->bulk_process({Document("b")}), ProcessorNotImplementedError);
    EXPECT_TRUE(unloaded->bulk_process({}).empty());
  }
  EXPECT_TRUE(RecordingPlan::calls().empty());
}

// Which classes hand a list to their plan in one call, so that it batches across documents,
// and which take its documents one at a time (the language identifier has a road of its own).
template <class Class, class Plan>
constexpr bool takes_whole_lists() {
  // Every listed class must derive from DocumentPlanProcessor of its plan; the answer is whether
  // it is also a BatchPlanProcessor, which therefore itself derives from DocumentPlanProcessor.
  static_assert(std::is_base_of_v<DocumentPlanProcessor<Plan>, Class>);
  return std::is_base_of_v<BatchPlanProcessor<Plan>, Class>;
}
static_assert(takes_whole_lists<TokenizeProcessor, TokenizerPlan>());
// MWTProcessor is the only class in this list whose plan gets documents one at a time.
static_assert(!takes_whole_lists<MWTProcessor, MWTPlan>());
static_assert(takes_whole_lists<POSProcessor, POSPlan>());
static_assert(takes_whole_lists<LemmaProcessor, LemmaPlan>());
static_assert(takes_whole_lists<DepparseProcessor, DepparsePlan>());
static_assert(takes_whole_lists<NERProcessor, NERPlan>());
static_assert(takes_whole_lists<SentimentProcessor, SentimentPlan>());
static_assert(takes_whole_lists<ConstituencyProcessor, ConstituencyPlan>());
static_assert(takes_whole_lists<CorefProcessor, CorefPlan>());
static_assert(takes_whole_lists<MorphSegProcessor, MorphSegPlan>());

// The language identifier's rule for a list: one call over the texts of the documents that
// have text, each answer set on its document.
TEST(IdentifiedLanguages, OneCallOverTheDocumentsWithTextEachAnswerToItsDocument) {
  Calls asked;
  // Records the texts it is asked about and answers each with its part before the first space, so
  // "fr un" gives "fr"; a text with no space would be returned whole.
  const auto first_words = [&](const Calls& texts) {
    asked = texts;
    Calls codes;
    for (const auto& text : texts) codes.push_back(text.substr(0, text.find(' ')));
    return codes;
  };
  // A document with empty text but a language already set must be skipped and keep "xx".
  Document kept("");
  kept.set_lang("xx");
  std::vector<Document> list = {Document("fr un"), Document(""), kept, Document("en two")};
  set_identified_languages(list, first_words);
  // Only the two documents with text are asked about, in list order, in a single call.
  EXPECT_EQ(asked, (Calls{"fr un", "en two"}));
  EXPECT_EQ(list[0].lang(), "fr");
  // The empty document without a language is skipped and still has none.
  EXPECT_FALSE(list[1].lang().has_value());
  EXPECT_EQ(list[2].lang(), "xx");
  EXPECT_EQ(list[3].lang(), "en");

  // Nothing to identify: the identifier is not asked at all.
  asked = {"(not asked)"};
  std::vector<Document> empty_only = {kept, Document("")};
  set_identified_languages(empty_only, first_words);
  EXPECT_EQ(asked, Calls{"(not asked)"});
  std::vector<Document> none;
  // An empty list makes no call either.
  set_identified_languages(none, first_words);
  EXPECT_EQ(asked, Calls{"(not asked)"});
}

TEST(IdentifiedLanguages, AnAnswerOfAnotherLengthChangesNoLanguage) {
  struct Case {
    const char* what;
    Calls answer;
    std::string message;
  };
  // An answer one short or one too long for two texts must be refused, with the message giving
  // both counts.
  const std::vector<Case> cases = {
      {"one short", {"fr"},
       "language identification must return one language per text: got 1 for 2 texts"},
      {"one too many", {"fr", "en", "de"},
       "language identification must return one language per text: got 3 for 2 texts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Document> list = {Document("fr un"), Document("en two")};
    EXPECT_EQ(message_of<LangIDModelError>([&] {
                set_identified_languages(list, [&](const Calls&) { return c.answer; });
              }),
              c.message);
    // After the error neither document has a language, so the length check comes before any answer
    // is set.
    EXPECT_FALSE(list[0].lang().has_value());
    EXPECT_FALSE(list[1].lang().has_value());
  }
}

}  // namespace
}  // namespace corvane
