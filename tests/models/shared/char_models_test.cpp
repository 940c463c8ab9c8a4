// The character language model and the sequence-to-sequence model from native code: language
// models embedded in a host bundle, zero-copy views, inference mode, malformed UTF-8. The
// numerical checks against the eager reference live in the Python tests.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/model_bundle.h"
#include "models/shared/bundle_tensor_view.h"
#include "models/shared/char_lm.h"
#include "models/shared/char_lm_plan.h"
#include "models/shared/encoder_assets.h"
#include "models/shared/json_cursor.h"
#include "models/shared/seq2seq_model.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Writes the bundles of this file once, with the tests' fixture module.
class CharModelsTest : public ::testing::Test {
 protected:
  // Runs a generated Python script through CORVANE_PYTHON to write four bundles under a
  // per-process temporary directory. They are a standalone backward language model; a host bundle
  // nesting the same model's assets under charlm.backward, with tensors prefixed
  // "charmodel_backward."; a host copy missing char_hidden_dim; and a sequence-to-sequence model.
  // Both language models come from a generator seeded with 0, so their weights match.
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("corvane_char_models_" + std::to_string(::getpid()));
    fs::create_directories(root_);
    const fs::path script = root_ / "write.py";
    std::ofstream(script) << "import sys, copy\n"
                          << "sys.path.insert(0, r'" CORVANE_SOURCE_DIR "/tests/python')\n"
                          << "import numpy as np\n"
                          << "from fixtures.model_fixtures import charlm_model, seq2seq_model\n"
                          << "root = sys.argv[1]\n"
                          << R"(
def lm(**kw):
    return charlm_model(np.random.default_rng(0), is_forward=False, **kw)
lm().write(root + '/standalone')
host = lm(prefix='charmodel_backward.', processor='pos')
host.assets = {'config': {}, 'charlm': {'backward': host.assets}}
host.write(root + '/host')
broken = copy.deepcopy(host.assets)
del broken['charlm']['backward']['config']['char_hidden_dim']
host.assets = broken
host.write(root + '/host_broken')
seq2seq_model(np.random.default_rng(0), copy=True).write(root + '/seq2seq')
)";
    const std::string command =
        std::string(CORVANE_PYTHON) + " " + script.string() + " " + root_.string();
    // When the script exits with a nonzero status, the failure reports the full command line.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  static void TearDownTestSuite() { fs::remove_all(root_); }

  static std::shared_ptr<const ModelBundle> open(const std::string& name) {
    // Bundles are shared, so a model can keep its bundle alive after the test drops its own
    // pointer.
    return std::make_shared<const ModelBundle>(root_ / name, false);
  }

  // The language model that the host bundle keeps under assets.charlm.backward.
  static CharLMPtr host_model(const std::shared_ptr<const ModelBundle>& bundle) {
    const json::JsonValue assets = json::parse_json(bundle->assets());
    const json::JsonValue& node = json::member(
        &json::member(&assets, "charlm", "assets"), "backward", "assets.charlm");
    // CharLM looks up its tensors under the given prefix, and it roots its error paths at "charlm
    // assets", as the next test shows.
    return CharLMPtr(new CharLM(bundle, "charmodel_backward.", node));
  }

  static fs::path root_;
};

fs::path CharModelsTest::root_;

// The empty word and the multi-byte words cover zero-length input and UTF-8 handling.
const std::vector<std::string> kWords = {"straße", "", "東京", "ab"};

TEST_F(CharModelsTest, LanguageModelInsideAHostBundleReadsLikeTheStandaloneOne) {
  std::shared_ptr<const ModelBundle> bundle = open("host");
  CharLMPtr model = host_model(bundle);
  bundle.reset();  // the model keeps its own reference; its views stay valid
  EXPECT_FALSE(model->is_forward());
  EXPECT_EQ(model->hidden_size(), 12);

  // The standalone bundle holds the same weights without a prefix, so the plan's rows serve as the
  // expected values.
  const CharLMPlan plan(root_ / "standalone", true);
  const std::vector<std::vector<float>> expected = plan.encode(kWords);
  const at::Tensor rows = model->encode(kWords);
  EXPECT_TRUE(rows.is_inference());
  ASSERT_EQ(rows.size(0), static_cast<std::int64_t>(expected.size()));
  // With the same seeded weights, the two ways of loading must agree exactly, float by float.
  for (std::size_t i = 0; i < expected.size(); ++i)
    for (std::size_t j = 0; j < expected[i].size(); ++j)
      EXPECT_EQ(rows[i][j].item<float>(), expected[i][j]) << i << ", " << j;

  // encode_batch returns one tensor per word list, and an empty list gives a 0 by 12 tensor whose
  // width is the hidden size.
  const std::vector<at::Tensor> batch = model->encode_batch({kWords, {}, {"ab"}});
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[1].sizes(), (at::IntArrayRef{0, 12}));
  // Batched rows are compared within a tolerance, not exactly, against the single-list encoding.
  EXPECT_TRUE(batch[0].allclose(rows, 1e-4, 1e-5));
}

TEST_F(CharModelsTest, ErrorPathsAreRootedAtTheLanguageModelsAssets) {
  const auto bundle_broken = open("host_broken");
  try {
    // Built directly, CharLM names its root "charlm assets" and adds no note.
    host_model(bundle_broken);
    FAIL() << "loaded without char_hidden_dim";
  } catch (const json::JsonError& error) {
    EXPECT_STREQ(error.what(), "missing JSON key 'char_hidden_dim' at charlm assets.config");
    EXPECT_TRUE(error.notes().empty());
  }
  // Read at its place in the host's assets, the same message; the note says where it lies.
  const json::JsonValue host_assets = bundle_broken->parse_assets();
  try {
    // Loaded through load_char_lm from a cursor at the host's assets.charlm, the error gives the
    // same message, and a note adds the full JSON path. The callback fails the test if the loader
    // calls it.
    load_char_lm(bundle_broken, JsonCursor(host_assets, "assets").member("charlm"), "backward",
                 "charmodel_backward.", [] { FAIL() << "read the wrong way"; });
    FAIL() << "loaded without char_hidden_dim";
  } catch (const json::JsonError& error) {
    EXPECT_STREQ(error.what(), "missing JSON key 'char_hidden_dim' at charlm assets.config");
    EXPECT_EQ(error.notes(), std::vector<std::string>{"JSON path: assets.charlm.backward.config"});
  }
  // Tensor names carry the prefix.
  const auto bundle = open("standalone");
  const json::JsonValue assets = json::parse_json(bundle->assets());
  try {
    // The standalone bundle has no "charmodel_forward." tensors, so the first lookup fails as a
    // ModelBundleError that gives the full prefixed name.
    CharLM model(bundle, "charmodel_forward.", assets);
    FAIL() << "loaded without its tensors";
  } catch (const ModelBundleError& error) {
    EXPECT_STREQ(error.what(),
                 "tensor is not present in bundle: 'charmodel_forward.char_emb.weight'");
  }
}

TEST_F(CharModelsTest, TensorsAreViewedInPlace) {
  const auto bundle = open("standalone");
  const at::Tensor view = view_bundle_tensor<CharLMModelError>(*bundle, "charlstm_h_init");
  // The view points at the bundle's own tensor bytes, so nothing was copied.
  EXPECT_EQ(view.const_data_ptr(), static_cast<const void*>(bundle->tensor_data("charlstm_h_init")));
  // The shape of 1 by 1 by 12 matches the hidden size of 12 seen above.
  EXPECT_EQ(view.sizes(), (at::IntArrayRef{1, 1, 12}));
  EXPECT_EQ(view.scalar_type(), at::kFloat);
}

TEST_F(CharModelsTest, MalformedUtf8IsRefusedWithItsOffsetInTheWord) {
  const CharLMPlan plan(root_ / "standalone", false);
  const Seq2SeqModel seq2seq(root_ / "seq2seq", false);
  // The bad byte sits at offset 1 of the second word. Every call below must report that
  // word-relative offset, not one counted across the word list or the batch.
  const std::vector<std::string> words = {"ok", "a\xff"};
  const auto expect_offset_1 = [](auto&& call) {
    try {
      call();
      FAIL() << "accepted malformed UTF-8";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "invalid UTF-8 sequence at byte offset 1");
    }
  };
  expect_offset_1([&] { plan.encode(words); });
  expect_offset_1([&] { plan.encode_batch({{"fine"}, words}); });
  expect_offset_1([&] { seq2seq.predict("a\xff", std::nullopt, std::nullopt, false); });
  expect_offset_1([&] {
    seq2seq.predict_many(words, {std::nullopt, std::nullopt}, std::nullopt, false);
  });
}

}  // namespace
}  // namespace corvane
