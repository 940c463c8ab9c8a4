// Loading every processor through the model index, with the engine's real plans: processors
// whose model is part of the engine load, the others refuse with an error naming the processor.
// A model that lands gives its bundle in tests/python/fixtures/pipeline_models.py real content
// and its row here an empty failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/pipeline.h"
#include "core/processor_factory.h"

namespace corvane {
namespace {

std::string not_built(const std::string& name) {
  return "the '" + name +
         "' processor cannot load a model bundle: its model is not implemented yet";
}

struct Row {
  std::string name;
  std::string package;
  std::string bundle;   // directory under the language directory
  std::string failure;  // empty when the processor loads
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"langid", "default", "langid", ""},
      {"tokenize", "default", "tokenize", ""},
      {"mwt", "default", "mwt", ""},
      {"pos", "default", "pos", ""},
      {"lemma", "plain", "lemma_plain", ""},
      {"depparse", "default", "depparse", ""},
      {"ner", "default", "ner", ""},
      {"sentiment", "default", "sentiment", ""},
      {"constituency", "default", "constituency", ""},
      {"coref", "default", "coref", ""},
      {"morphseg", "default", "morphseg", ""},
  };
  return table;
}

TEST(ModelLoading, EveryProcessorLoadsOrNamesItselfAsNotBuilt) {
  const std::filesystem::path model_dir = CORVANE_TEST_MODEL_DIR;
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    const auto bundle = model_dir / "1.14.0" / "en" / row.bundle;
    // Directly, and through a pipeline that finds the bundle in the model index (loading comes
    // before the requirements check, so the processor may stand alone).
    try {
      const auto processor = make_loaded_processor(row.name, bundle, false, {});
      EXPECT_EQ(row.failure, "");
      EXPECT_TRUE(processor->implemented());
      EXPECT_EQ(processor->bundle_path(), bundle);
    } catch (const ProcessorNotImplementedError& e) {
      EXPECT_EQ(e.what(), row.failure);
    }
    try {
      const auto pipeline = Pipeline::from_package_mapping(
          "en", {row.name}, {{row.name, row.package}}, model_dir, "1.14.0", false, {});
      EXPECT_EQ(row.failure, "");
    } catch (const ProcessorNotImplementedError& e) {
      EXPECT_EQ(e.what(), row.failure);
    } catch (const ProcessorRequirementsError&) {
      EXPECT_EQ(row.failure, "");  // loaded, then checked alone
    }
  }
}

}  // namespace
}  // namespace corvane
