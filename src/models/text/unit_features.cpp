/*
 * Turns a paragraph into a row-major matrix of 0/1 features, one row per unit, whose columns are
 * chosen by the settings' feat_funcs. The columns come in a fixed block order: basic character
 * tests, end and start of paragraph, structural pattern masks, then the forward and backward
 * dictionary hits. add_lexicon_entry must fill the lexicon sets before unit_features runs with
 * use_dictionary, since add_dictionary_values reads the prefix and suffix sets to stop widening a
 * window early.
 */
#include "models/text/unit_features.h"

#include <algorithm>
#include <array>

#include "core/errors.h"
#include "core/unicode_case.h"
#include "models/text/decimal_digits.h"
#include "models/text/tokenizer_patterns.h"

namespace corvane {
namespace {

constexpr std::array<std::string_view, 9> kFeatureNames = {
    "space_before", "capitalized",   "numeric",  "end_of_para", "start_of_para",
    "labeled_field", "phone_id", "date_pattern", "currency"};

enum class BasicFeature { space_before, capitalized, numeric };

// Fills the 2*num_dict_feat dictionary columns of unit g: forward column c-1 is 1 when units
// g..g+c spell a lexicon word, backward column c-1 when units g-c..g do, and each direction stops
// once its string is no longer a lexicon prefix or suffix. With lexicon "abc" and paragraph "abc",
// g=0 sets forward column 1 and g=2 sets backward column 1.
void add_dictionary_values(const UnitFeatureSettings& settings, const Paragraph& paragraph,
                           const std::vector<std::string>& lowered, std::size_t g, float* row) {
  const std::size_t n = paragraph.size();
  const auto k_max = static_cast<std::size_t>(settings.num_dict_feat);
  float* forward_values = row;
  float* backward_values = row + k_max;
  std::string forward(paragraph[g].bytes());
  std::string backward(paragraph[g].bytes());
  bool forward_open = true;
  bool backward_open = true;
  for (std::size_t c = 1; c <= k_max && (forward_open || backward_open); ++c) {
    if (g + c < n && forward_open) {
      forward += lowered[g + c];
      if (settings.lexicon_words.contains(forward)) forward_values[c - 1] = 1.0f;
      forward_open = settings.lexicon_prefixes.contains(forward);
    }
    if (c <= g && backward_open) {
      backward.insert(0, lowered[g - c]);
      if (settings.lexicon_words.contains(backward)) backward_values[c - 1] = 1.0f;
      backward_open = settings.lexicon_suffixes.contains(backward);
    }
  }
}

}  // namespace

bool UnitFeatureSettings::has_feature(std::string_view name) const {
  return std::find(feat_funcs.begin(), feat_funcs.end(), name) != feat_funcs.end();
}

void UnitFeatureSettings::add_lexicon_entry(std::string_view entry) {
  const std::vector<TextUnit> units = decode_utf8_units(entry);
  const std::size_t n = units.size();
  if (n < 2) return;
  lexicon_words.emplace(entry);
  std::size_t prefix_bytes = 0;
  // For the entry "abc" this adds the prefixes "a" and "ab" and the suffixes "bc" and "c"; cutting
  // at unit boundaries keeps multi-byte characters whole.
  for (std::size_t i = 1; i < n; ++i) {
    prefix_bytes += units[i - 1].size;
    lexicon_prefixes.emplace(entry.substr(0, prefix_bytes));
    lexicon_suffixes.emplace(entry.substr(prefix_bytes));
  }
}

bool is_tokenizer_feature_name(std::string_view name) {
  return std::find(kFeatureNames.begin(), kFeatureNames.end(), name) != kFeatureNames.end();
}

std::vector<float> unit_features(const UnitFeatureSettings& settings, const Paragraph& paragraph) {
  std::vector<BasicFeature> basic;
  // One basic column is added per occurrence in feat_funcs, so a repeated name gives repeated
  // columns, while the paragraph-position and structural features below count once however often
  // they appear.
  for (const std::string& name : settings.feat_funcs) {
    if (name == "space_before") basic.push_back(BasicFeature::space_before);
    if (name == "capitalized") basic.push_back(BasicFeature::capitalized);
    if (name == "numeric") basic.push_back(BasicFeature::numeric);
  }
  const bool end_of_para = settings.has_feature("end_of_para");
  const bool start_of_para = settings.has_feature("start_of_para");
  std::vector<std::vector<float>> masks;
  for (std::string_view name : kStructuralFeatureNames)
    if (settings.has_feature(name)) masks.push_back(structural_feature_mask(name, paragraph));
  const std::int64_t dictionary_columns =
      settings.use_dictionary ? 2 * settings.num_dict_feat : 0;
  const std::int64_t columns = static_cast<std::int64_t>(basic.size()) + (end_of_para ? 1 : 0) +
                               (start_of_para ? 1 : 0) +
                               static_cast<std::int64_t>(masks.size()) + dictionary_columns;
  // Every row is laid out with this column count, so a mismatch is refused before any feature is
  // computed into the matrix.
  if (columns != settings.feat_dim)
    throw TokenizerModelError("tokenizer feature dimension does not match feat_funcs");

  const std::size_t n = paragraph.size();
  const auto width = static_cast<std::size_t>(columns);
  // Zero-filled, so dictionary columns with no lexicon hit stay 0.
  std::vector<float> features(n * width, 0.0f);
  std::vector<std::string> lowered;
  if (settings.use_dictionary) {
    lowered.reserve(n);
    for (const TextUnit& unit : paragraph) lowered.push_back(unicode_lower(unit.bytes()));
  }
  for (std::size_t g = 0; g < n; ++g) {
    const TextUnit& unit = paragraph[g];
    float* row = features.data() + g * width;
    std::size_t column = 0;
    for (BasicFeature feature : basic) {
      bool on = false;
      switch (feature) {
        case BasicFeature::space_before: on = unit.is_space(); break;
        case BasicFeature::capitalized: on = unicode_isupper(unit.bytes()); break;
        case BasicFeature::numeric: on = is_decimal_digit(unit.code_point); break;
      }
      row[column++] = on ? 1.0f : 0.0f;
    }
    if (end_of_para) row[column++] = g + 1 == n ? 1.0f : 0.0f;
    if (start_of_para) row[column++] = g == 0 ? 1.0f : 0.0f;
    for (const std::vector<float>& mask : masks) row[column++] = mask[g];
    if (settings.use_dictionary) add_dictionary_values(settings, paragraph, lowered, g, row + column);
  }
  return features;
}

}  // namespace corvane
