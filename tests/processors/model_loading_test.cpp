// Loading every processor with the engine's real plans, directly and through a pipeline that
// finds its bundle in the model index with the engine's own processor factory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/pipeline.h"
#include "core/processor_table.h"
#include "processors/builtin_processors.h"

namespace corvane {
namespace {

struct Row {
  std::string name;
  std::string package;
  std::string bundle;  // directory under the language directory
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"langid", "default", "langid"},
      {"tokenize", "default", "tokenize"},
      {"mwt", "default", "mwt"},
      {"pos", "default", "pos"},
      {"lemma", "plain", "lemma_plain"},
      {"depparse", "default", "depparse"},
      {"ner", "default", "ner"},
      {"sentiment", "default", "sentiment"},
      {"constituency", "default", "constituency"},
      {"coref", "default", "coref"},
      {"morphseg", "default", "morphseg"},
  };
  return table;
}

TEST(ModelLoading, EveryProcessorLoadsDirectlyAndThroughTheModelIndex) {
  const std::filesystem::path model_dir = CORVANE_TEST_MODEL_DIR;
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    const auto bundle = model_dir / "1.14.0" / "en" / row.bundle;
    const auto processor = make_loaded_processor(row.name, bundle, false, {});
    EXPECT_TRUE(processor->implemented());
    EXPECT_EQ(processor->bundle_path(), bundle);
    // Loading comes before the requirements check, so a processor that requires others is
    // loaded and then refused alone; one that requires nothing makes a pipeline.
    try {
      const auto pipeline = Pipeline::from_package_mapping(builtin_processor_factory(), "en",
                                                           {row.name}, {{row.name, row.package}},
                                                           model_dir, "1.14.0", false, {});
      ASSERT_EQ(pipeline.processors().size(), 1u);
      EXPECT_EQ(pipeline.processors()[0]->name(), row.name);
      EXPECT_TRUE(pipeline.processors()[0]->implemented());
      EXPECT_EQ(pipeline.processors()[0]->bundle_path(), bundle);
    } catch (const ProcessorRequirementsError& e) {
      std::string missing;
      for (const auto& required : builtin_processor_spec(row.name).requirements) {
        missing += (missing.empty() ? "" : ", ") + required;
      }
      EXPECT_EQ(e.what(), "processor '" + row.name + "' is missing requirements: " + missing);
    }
  }
}

}  // namespace
}  // namespace corvane
