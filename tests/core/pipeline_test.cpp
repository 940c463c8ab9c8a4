/*
 * Tests Pipeline built from fake processors. build turns a Request into
 * Pipeline::from_package_name or from_package_mapping, and failure_of reduces any failure, whether
 * in building or running, to "<kind>: <message>" so cases compare as strings. Without a model
 * directory the processors stay unloaded; with test_model_dir each one is loaded through the model
 * index. processor_calls records loads and runs in order, so tests can check what ran before a
 * failure. The tests cover the order of configuration checks, the settings the pipeline keeps,
 * bulk processing one processor at a time, the notes on errors, and the tokenizer replacing the
 * document.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/model_bundle.h"
#include "core/pipeline.h"
#include "support/test_models.h"

namespace corvane {
namespace {

using testing::FakeProcessor;
using testing::FakeProcessorTest;
using testing::fake_processor_factory;
using testing::processor_calls;
using testing::test_bundle;
using testing::test_model_dir;
using Names = std::vector<std::string>;

// A pipeline request; `mapping` chooses the package mapping form (with `packages`) over the
// package name form (with `package`).
struct Request {
  std::string lang = "en";
  Names processors;
  std::string package = "default";
  bool mapping = false;
  std::map<std::string, std::string> packages;
  std::string resources_version = "1.14.0";
  // When false no model directory is passed, so the pipeline is built with every processor
  // unloaded and nothing is read from disk.
  bool with_models = false;
  bool verify_model_checksums = false;
  // Handed through at construction; the tests below find it on every loaded fake processor and on
  // none when nothing loads.
  Names langid_lang_subset;
};

// Only the chosen form's package field is used: package for the name form, packages for the
// mapping form. Both forms get the same factory, directory, version, checksum flag and subset.
Pipeline build(const Request& r) {
  std::optional<std::filesystem::path> model_dir;
  if (r.with_models) model_dir = test_model_dir();
  if (r.mapping) {
    return Pipeline::from_package_mapping(fake_processor_factory(), r.lang, r.processors,
                                          r.packages, model_dir, r.resources_version,
                                          r.verify_model_checksums, r.langid_lang_subset);
  }
  return Pipeline::from_package_name(fake_processor_factory(), r.lang, r.processors, r.package,
                                     model_dir, r.resources_version, r.verify_model_checksums,
                                     r.langid_lang_subset);
}

// How building fails, as "<kind>: <message>", or "" when it succeeds.
template <class Call>
std::string failure_of(Call&& call) {
  // Each error type gets its own prefix, and the first handler that matches wins. Any other
  // exception escapes and fails the test instead of being turned into a string.
  try {
    call();
    return "";
  } catch (const ProcessorRequirementsError& e) {
    return std::string("requirements: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid argument: ") + e.what();
  } catch (const ProcessorNotImplementedError& e) {
    return std::string("not implemented: ") + e.what();
  } catch (const ModelBundleError& e) {
    return std::string("bundle: ") + e.what();
  } catch (const testing::FakeProcessorFailure& e) {
    return std::string("processor: ") + e.what();
  }
}

std::string build_failure(const Request& request) {
  return failure_of([&] { build(request); });
}

// Names are read from processors() in the order the pipeline holds them, which the tests compare
// with the requested order.
Names names_of(const Pipeline& pipeline) {
  Names names;
  for (const auto& processor : pipeline.processors()) names.push_back(processor->name());
  return names;
}

class PipelineConstruction : public FakeProcessorTest {};

TEST_F(PipelineConstruction, ChecksItsConfigurationInOrder) {
  struct Case {
    const char* what;
    Request request;
    std::string failure;
  };
  // The shown order is language, then package, then resources version, then duplicate names, with
  // requirements checked last. Mapping entries go in std::map byte order, so 'mwt' comes before
  // 'ner' and 'Pos' before 'tokenize'. Each entry is checked fully, for being requested and then
  // for an empty package, before the next.
  const std::vector<Case> cases = {
      {"language before package and resources version",
       {.lang = "", .processors = {"tokenize"}, .package = "", .resources_version = ""},
       "invalid argument: a pipeline language is required"},
      {"package before resources version",
       {.processors = {"tokenize"}, .package = "", .resources_version = ""},
       "invalid argument: a pipeline package cannot be empty"},
      {"resources version before duplicates",
       {.processors = {"tokenize", "tokenize"}, .resources_version = ""},
       "invalid argument: a pipeline resources version cannot be empty"},
      {"a mapping has the package default",
       {.lang = "", .mapping = true, .packages = {{"pos", ""}}},
       "invalid argument: a pipeline language is required"},
      {"the first duplicate, before any mapping problem",
       {.processors = {"tokenize", "pos", "bogus", "pos", "tokenize"},
        .mapping = true,
        .packages = {{"ner", ""}}},
       "invalid argument: a processor may only appear once in a pipeline: 'pos'"},
      {"names are compared exactly",
       {.processors = {"tokenize", "Tokenize"}},
       "invalid argument: unknown processor: 'Tokenize'"},
      {"mapping entries in byte order: mwt before ner",
       {.processors = {"tokenize", "ner"},
        .mapping = true,
        .packages = {{"ner", "fast"}, {"mwt", ""}}},
       "invalid argument: package was specified for unrequested processor: 'mwt'"},
      {"mapping entries in byte order: upper case first",
       {.processors = {"tokenize"}, .mapping = true, .packages = {{"tokenize", ""}, {"Pos", "x"}}},
       "invalid argument: package was specified for unrequested processor: 'Pos'"},
      {"an empty package of a requested processor",
       {.processors = {"tokenize", "mwt"}, .mapping = true, .packages = {{"mwt", ""}}},
       "invalid argument: package for processor 'mwt' cannot be empty"},
      {"each entry fully before the next",
       {.processors = {"tokenize", "pos"},
        .mapping = true,
        .packages = {{"pos", ""}, {"tokenize", "x"}, {"zz", "x"}}},
       "invalid argument: package for processor 'pos' cannot be empty"},
      {"no processors and a mapping entry",
       {.mapping = true, .packages = {{"tokenize", "default"}}},
       "invalid argument: package was specified for unrequested processor: 'tokenize'"},
      {"an unknown name at its position, before the requirements",
       {.processors = {"pos", " tokenize"}},
       "invalid argument: unknown processor: ' tokenize'"},
      {"requirements last, never reordered",
       {.processors = {"pos", "tokenize"}},
       "requirements: processor 'pos' is missing requirements: tokenize"},
      {"requirements of the first failing processor",
       {.processors = {"tokenize", "pos", "depparse", "ner"}},
       "requirements: processor 'depparse' is missing requirements: lemma"},
  };
  // SCOPED_TRACE adds the case's description to any failure inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(build_failure(c.request), c.failure);
  }
}

TEST_F(PipelineConstruction, KeepsItsConfigurationAndTheRequestedOrder) {
  // The name form keeps the package it was given and leaves packages empty; without with_models,
  // model_dir() has no value.
  const auto named = build({.processors = {"tokenize", "mwt", "pos", "lemma", "depparse"},
                            .package = "fast",
                            .resources_version = "1.13.0"});
  EXPECT_EQ(named.lang(), "en");
  EXPECT_EQ(named.package(), "fast");
  EXPECT_TRUE(named.packages().empty());
  EXPECT_FALSE(named.package_is_mapping());
  EXPECT_FALSE(named.model_dir().has_value());
  EXPECT_EQ(named.resources_version(), "1.13.0");
  EXPECT_EQ(names_of(named), (Names{"tokenize", "mwt", "pos", "lemma", "depparse"}));

  // packages come back as a std::map, so the order they were given in does not matter, and
  // package() stays at the Request default 'default' in the mapping form.
  const auto mapped = build({.processors = {"langid", "tokenize", "pos"},
                             .mapping = true,
                             .packages = {{"pos", "b"}, {"langid", "a"}},
                             .langid_lang_subset = {"fr"}});
  EXPECT_EQ(mapped.package(), "default");
  EXPECT_TRUE(mapped.package_is_mapping());
  EXPECT_EQ(mapped.packages(), (std::map<std::string, std::string>{{"langid", "a"}, {"pos", "b"}}));
  // Without a model directory every processor is made unloaded: nothing loads, and the subset
  // reaches no processor.
  for (const auto& processor : mapped.processors()) EXPECT_FALSE(processor->implemented());
  EXPECT_TRUE(processor_calls().empty());
}

// With no processors the text is only wrapped in a document with no sentences, and bulk_process
// returns one document per text, none for an empty list.
TEST(PipelineProcessing, WithoutProcessorsReturnsTheDocumentAsMade) {
  const auto pipeline = build({});
  const auto document = pipeline.process("Hello there");
  EXPECT_EQ(document.text(), "Hello there");
  EXPECT_EQ(document.sentences().size(), 0u);
  EXPECT_TRUE(pipeline.bulk_process(Names{}).empty());
  EXPECT_EQ(pipeline.bulk_process(Names{"a", "b"}).size(), 2u);
}

TEST(PipelineProcessing, UnloadedProcessorsFailAtTheFirstProcessor) {
  const auto pipeline = build({.processors = {"tokenize", "mwt", "pos"}});
  // Built without models, the first processor, tokenize, raises ProcessorNotImplementedError, so
  // the error names it and not mwt or pos.
  EXPECT_EQ(failure_of([&] { pipeline.process("Hello"); }),
            "not implemented: the 'tokenize' processor is registered but native inference is not "
            "implemented");
  EXPECT_EQ(failure_of([&] { pipeline.bulk_process(Names{"Hello"}); }),
            "not implemented: the 'tokenize' processor is registered but native inference is not "
            "implemented");
  // An empty list of documents gives an empty result without throwing, though every processor is
  // unloaded.
  EXPECT_TRUE(pipeline.bulk_process(std::vector<Document>{}).empty());
}

class PipelineWithModels : public FakeProcessorTest {};

TEST_F(PipelineWithModels, LoadsEveryProcessorThroughTheModelIndex) {
  // Mapping lemma to 'tagged' loads the lemma_tagged bundle; the others keep 'default', which in
  // the test models resolves to a bundle named after the processor.
  const auto pipeline = build({.processors = {"langid", "tokenize", "pos", "lemma", "depparse"},
                               .mapping = true,
                               .packages = {{"lemma", "tagged"}},
                               .with_models = true,
                               .verify_model_checksums = true,
                               .langid_lang_subset = {"fr", "en"}});
  EXPECT_EQ(pipeline.model_dir(), test_model_dir());
  const Names bundles = {"langid", "tokenize", "pos", "lemma_tagged", "depparse"};
  ASSERT_EQ(pipeline.processors().size(), bundles.size());
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    EXPECT_TRUE(pipeline.processors()[i]->implemented());
    EXPECT_EQ(pipeline.processors()[i]->bundle_path(), test_bundle(bundles[i]));
  }
  for (const auto& processor : pipeline.processors()) {
    // The factory makes FakeProcessor objects; the ASSERT stops before a null pointer would be
    // dereferenced.
    const auto fake = std::dynamic_pointer_cast<FakeProcessor>(processor);
    ASSERT_NE(fake, nullptr);
    EXPECT_TRUE(fake->bundle().checksums_verified());
    EXPECT_EQ(fake->lang_subset(), (Names{"fr", "en"}));
  }
  // Loads happen once each, in the requested order, and each records the bundle it loaded.
  EXPECT_EQ(processor_calls(),
            (Names{"langid.load(langid)", "tokenize.load(tokenize)", "pos.load(pos)",
                   "lemma.load(lemma_tagged)", "depparse.load(depparse)"}));
}

TEST_F(PipelineWithModels, FailuresComeAtTheirPositionAfterTheProcessorsBeforeWereLoaded) {
  struct Case {
    const char* what;
    Request request;
    std::string failure;
    Names loaded;
  };
  // Each failure comes at its processor's position: processors before it were loaded and those
  // after were not. lemma 'tagged' is loaded before its requirement on pos is checked, while
  // 'plain' needs no pos and builds.
  const std::vector<Case> cases = {
      {"an unknown name",
       {.processors = {"tokenize", "bogus", "pos"}},
       "invalid argument: unknown processor: 'bogus'",
       {"tokenize.load(tokenize)"}},
      {"an ambiguous default package",
       {.processors = {"tokenize", "lemma"}},
       "bundle: package 'default' is ambiguous for converted processor 'lemma'",
       {"tokenize.load(tokenize)"}},
      {"a package the index does not list",
       {.processors = {"tokenize", "pos"}, .mapping = true, .packages = {{"pos", "fast"}}},
       "bundle: no converted bundle for en/pos/fast",
       {"tokenize.load(tokenize)"}},
      {"a lemmatizer that takes tags, without the tagger",
       {.processors = {"tokenize", "lemma"}, .mapping = true, .packages = {{"lemma", "tagged"}}},
       "requirements: processor 'lemma' is missing requirements: pos",
       {"tokenize.load(tokenize)", "lemma.load(lemma_tagged)"}},
      {"a lemmatizer without tags",
       {.processors = {"tokenize", "lemma"}, .mapping = true, .packages = {{"lemma", "plain"}}},
       "",
       {"tokenize.load(tokenize)", "lemma.load(lemma_plain)"}},
  };
  // The case is copied so with_models can be set, and the record is cleared so each case's calls
  // start empty.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    c.request.with_models = true;
    processor_calls().clear();
    EXPECT_EQ(build_failure(c.request), c.failure);
    EXPECT_EQ(processor_calls(), c.loaded);
  }
  // There is no German index in the test models; the message goes on with a path that depends on
  // the directory, so rfind(..., 0) == 0 checks only that it starts with the prefix.
  EXPECT_EQ(build_failure({.lang = "de", .processors = {"tokenize"}, .with_models = true})
                .rfind("bundle: cannot open JSON file: ", 0),
            0u);
}

// A package that picks no single bundle: the notes end with the package argument that loads one,
// the other processors keeping what was asked for them; following it loads the pipeline.
TEST_F(PipelineWithModels, APackageThatPicksNoBundleEndsWithTheCallThatLoadsOne) {
  struct Case {
    const char* what;
    Request request;
    std::string hint;
    Request followed;
  };
  // followed is the request the hint describes; building it must succeed, which shows the hint
  // loads the pipeline.
  const std::vector<Case> cases = {
      {"'default' among two lemmatizers",
       {.processors = {"tokenize", "pos", "lemma"}},
       "choose one with package={'lemma': 'tagged'}",
       {.processors = {"tokenize", "pos", "lemma"}, .mapping = true,
        .packages = {{"lemma", "tagged"}}}},
      {"one name for every processor",
       {.processors = {"tokenize", "lemma"}, .package = "plain"},
       "choose it with package={'lemma': 'plain'}",
       {.processors = {"tokenize", "lemma"}, .mapping = true, .packages = {{"lemma", "plain"}}}},
      {"a mapping that names an unlisted package",
       {.processors = {"tokenize", "pos"}, .mapping = true, .packages = {{"pos", "fast"}}},
       "choose it by leaving out package=",
       {.processors = {"tokenize", "pos"}}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    c.request.with_models = true;
    c.followed.with_models = true;
    try {
      build(c.request);
      // Reached only if build returns; only ModelBundleError is caught, so any other error escapes
      // and fails the test.
      ADD_FAILURE() << "built";
    } catch (const ModelBundleError& e) {
      // Inside the loop a failed ASSERT ends the whole test, which skips the remaining cases but
      // never calls back() on an empty list.
      ASSERT_FALSE(e.notes().empty());
      EXPECT_EQ(e.notes().back(), c.hint);
    }
    EXPECT_EQ(build_failure(c.followed), "");
  }
}

TEST_F(PipelineWithModels, RunsEachProcessorOnTheWholeListBeforeTheNext) {
  // tokenize, pos, lemma and ner each get the whole list in one bulk_process call, while mwt is
  // called through process once per document.
  const auto pipeline = build({.processors = {"tokenize", "mwt", "pos", "lemma", "ner"},
                               .mapping = true,
                               .packages = {{"lemma", "plain"}},
                               .with_models = true});
  processor_calls().clear();
  const auto documents = pipeline.bulk_process(Names{"A b", "C"});
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0].text(), "A b");
  EXPECT_EQ(documents[1].text(), "C");
  EXPECT_EQ(processor_calls(),
            (Names{"tokenize.bulk_process(A b|C)", "mwt.process(A b)", "mwt.process(C)",
                   "pos.bulk_process(A b|C)", "lemma.bulk_process(A b|C)",
                   "ner.bulk_process(A b|C)"}));
  // The lemmatizer saw the tokenizer's documents.
  EXPECT_EQ(documents[0].iter_words().at(0).lemma(), "a");

  // Every text is checked before any processor runs.
  processor_calls().clear();
  // The second text is rejected with invalid_argument, and the empty record shows the first, valid
  // text was not processed either.
  EXPECT_THROW(pipeline.bulk_process(Names{"fine", "bad \xFF"}), std::invalid_argument);
  EXPECT_TRUE(processor_calls().empty());

  // The first error ends the document's road, or the list's.
  processor_calls().clear();
  // A text 'fail:<name>' makes that fake processor throw. The record stops at pos, so lemma and
  // ner were never called.
  EXPECT_EQ(failure_of([&] { pipeline.process("fail:pos"); }),
            "processor: pos failed on request");
  EXPECT_EQ(processor_calls(),
            (Names{"tokenize.process(fail:pos)", "mwt.process(fail:pos)", "pos.process(fail:pos)"}));
  processor_calls().clear();
  // mwt fails on the second document, so it never processes 'y' and no later processor runs.
  EXPECT_EQ(failure_of([&] { pipeline.bulk_process(Names{"x", "fail:mwt", "y"}); }),
            "processor: mwt failed on request");
  EXPECT_EQ(processor_calls(), (Names{"tokenize.bulk_process(x|fail:mwt|y)", "mwt.process(x)",
                                      "mwt.process(fail:mwt)"}));
}

// The notes of the FakeProcessorFailure that `call` throws.
template <class Call>
Names failure_notes(Call&& call) {
  // Returns the notes of the fake failure, or records a test failure and returns an empty list
  // when nothing throws.
  try {
    call();
  } catch (const testing::FakeProcessorFailure& e) {
    return e.notes();
  }
  ADD_FAILURE() << "no failure";
  return {};
}

TEST_F(PipelineWithModels, AFailureInAListNamesTheDocumentThenTheProcessor) {
  const auto pipeline = build({.processors = {"tokenize", "mwt", "pos"}, .with_models = true});
  // In a list the document's position comes first, then the processor; documents[2] is the third
  // item, 'fail:mwt'.
  const Names documents_then_mwt = {"in documents[2]", "in the pipeline's processor 'mwt'"};
  EXPECT_EQ(failure_notes([&] { pipeline.bulk_process(Names{"a", "b", "fail:mwt"}); }),
            documents_then_mwt);
  std::vector<Document> given = {Document("a"), Document("b"), Document("fail:mwt")};
  // The overload that takes documents gives the same notes as the one that takes texts.
  EXPECT_EQ(failure_notes([&] { pipeline.bulk_process(given); }), documents_then_mwt);
  // A lone document is no list: only the processor is named.
  EXPECT_EQ(failure_notes([&] { pipeline.process("fail:mwt"); }),
            Names{"in the pipeline's processor 'mwt'"});
}

TEST_F(PipelineWithModels, TheTokenizerReplacesTheDocumentAndItsLanguage) {
  const auto pipeline = build({.processors = {"langid", "tokenize", "pos"}, .with_models = true});
  Document given("fr Bonjour");
  const auto result = pipeline.process(given);
  // The result is a new document: tokenize replaces the one it receives instead of filling it in.
  EXPECT_NE(result, given);
  EXPECT_EQ(result.lang(), "en");  // the tokenizer model's language
  EXPECT_EQ(result.iter_words().at(1).upos(), "X");
  // The given document keeps what ran before the tokenizer.
  EXPECT_EQ(given.lang(), "fr");
  EXPECT_EQ(given.num_words(), 0u);

  // In a list the inputs also keep the languages set before tokenize, while every result carries
  // the tokenizer model's language.
  const std::vector<Document> list = {Document("de Hallo"), Document("it Ciao")};
  const auto results = pipeline.bulk_process(list);
  EXPECT_EQ(list[0].lang(), "de");
  EXPECT_EQ(list[1].lang(), "it");
  EXPECT_EQ(results[0].lang(), "en");
  EXPECT_EQ(results[1].num_words(), 2u);
}

}  // namespace
}  // namespace corvane
