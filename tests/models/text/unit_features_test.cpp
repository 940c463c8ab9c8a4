// The per-unit feature rows: character classes, paragraph ends, structural masks, dictionary
// windows and the column count check.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "models/text/text_units.h"
#include "models/text/tokenizer_patterns.h"
#include "models/text/unit_features.h"

namespace corvane {
namespace {

Paragraph one_paragraph(const std::string& text) {
  auto paragraphs = split_paragraphs(text, false);
  EXPECT_EQ(paragraphs.size(), 1u);
  return paragraphs.at(0);
}

UnitFeatureSettings settings_with(std::vector<std::string> names, std::int64_t feat_dim) {
  UnitFeatureSettings settings;
  settings.feat_funcs = std::move(names);
  settings.feat_dim = feat_dim;
  return settings;
}

TEST(UnitFeatures, BasicAndParagraphColumns) {
  const auto settings = settings_with(
      {"space_before", "capitalized", "numeric", "end_of_para", "start_of_para"}, 5);
  EXPECT_EQ(unit_features(settings, one_paragraph("Aa1")),
            (std::vector<float>{0, 1, 0, 0, 1, /**/ 0, 0, 0, 0, 0, /**/ 0, 0, 1, 1, 0}));
  // A space unit, an Arabic-Indic digit, a title-case-free capital outside ASCII.
  const auto row = unit_features(settings, one_paragraph("\xC3\x89 \xD9\xA3"));
  EXPECT_EQ(row, (std::vector<float>{0, 1, 0, 0, 1, /**/ 1, 0, 0, 0, 0, /**/ 0, 0, 1, 1, 0}));
}

TEST(UnitFeatures, RepetitionsAndColumnCount) {
  // A repeated basic feature gives a second column; a repeated paragraph feature does not.
  const auto settings = settings_with({"numeric", "numeric", "end_of_para", "end_of_para"}, 3);
  EXPECT_EQ(unit_features(settings, one_paragraph("1")), (std::vector<float>{1, 1, 1}));
  const auto wrong = settings_with({"numeric", "end_of_para"}, 3);
  try {
    unit_features(wrong, one_paragraph("1"));
    ADD_FAILURE() << "feat_dim 3 accepted for two columns";
  } catch (const TokenizerModelError& error) {
    EXPECT_STREQ(error.what(), "tokenizer feature dimension does not match feat_funcs");
  }
}

TEST(UnitFeatures, StructuralColumnsFollowTheFixedOrder) {
  // Asked for in reverse order, the masks still come as labeled_field, then currency.
  const auto settings = settings_with({"currency", "labeled_field"}, 2);
  const auto features = unit_features(settings, one_paragraph("To: $5"));
  EXPECT_EQ(features, (std::vector<float>{1, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 1}));
}

TEST(UnitFeatures, LabeledFieldTakesAtMostThreeWords) {
  std::vector<float> mask = structural_feature_mask("labeled_field", one_paragraph("Ab Cd Ef Gh: x"));
  EXPECT_EQ(mask, (std::vector<float>{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
  EXPECT_THROW(structural_feature_mask("numeric", one_paragraph("a")), TokenizerModelError);
}

TEST(UnitFeatures, DictionaryWindows) {
  UnitFeatureSettings settings = settings_with({}, 4);
  settings.use_dictionary = true;
  settings.num_dict_feat = 2;
  settings.add_lexicon_entry("ab");
  settings.add_lexicon_entry("abc");
  settings.add_lexicon_entry("x");  // one letter: nothing
  EXPECT_EQ(settings.lexicon_words.size(), 2u);
  EXPECT_EQ(settings.lexicon_prefixes, (std::unordered_set<std::string>{"a", "ab"}));
  EXPECT_EQ(settings.lexicon_suffixes, (std::unordered_set<std::string>{"b", "c", "bc"}));
  // forward 1, forward 2, backward 1, backward 2 per unit.
  EXPECT_EQ(unit_features(settings, one_paragraph("abc")),
            (std::vector<float>{1, 1, 0, 0, /**/ 0, 0, 1, 0, /**/ 0, 0, 0, 1}));
  // The unit's own character is compared as written, its neighbours lower-cased.
  EXPECT_EQ(unit_features(settings, one_paragraph("Abc")),
            (std::vector<float>{0, 0, 0, 0, /**/ 0, 0, 1, 0, /**/ 0, 0, 0, 1}));
  EXPECT_EQ(unit_features(settings, one_paragraph("aBC")),
            (std::vector<float>{1, 1, 0, 0, /**/ 0, 0, 0, 0, /**/ 0, 0, 0, 0}));
}

}  // namespace
}  // namespace corvane
