#pragma once

// The hand-made features of every unit of a paragraph, the network's input besides the
// character embedding: character classes, paragraph position, structural pattern matches and,
// for dictionary models, whether the characters around a unit spell lexicon words.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "models/text/text_units.h"

namespace corvane {

// What the feature computation reads of a loaded tokenizer.
struct UnitFeatureSettings {
  std::vector<std::string> feat_funcs;  // feature names in assets order, repetitions kept
  std::int64_t feat_dim = 0;
  bool use_dictionary = false;
  std::int64_t num_dict_feat = 0;  // 0 unless use_dictionary
  // Lexicon entries of two characters or more, as written; their proper prefixes and suffixes.
  std::unordered_set<std::string> lexicon_words;
  std::unordered_set<std::string> lexicon_prefixes;
  std::unordered_set<std::string> lexicon_suffixes;

  // True when feat_funcs holds `name`.
  bool has_feature(std::string_view name) const;
  // Adds one lexicon entry (entries of fewer than two characters add nothing); throws
  // TokenizerModelError for malformed UTF-8.
  void add_lexicon_entry(std::string_view entry);
};

// The nine feature names a tokenizer may ask for.
bool is_tokenizer_feature_name(std::string_view name);

// Row-major features, n x feat_dim values of 0 or 1 for a paragraph of n units. Throws
// TokenizerModelError "tokenizer feature dimension does not match feat_funcs" when the columns
// that feat_funcs asks for do not add up to feat_dim.
std::vector<float> unit_features(const UnitFeatureSettings& settings, const Paragraph& paragraph);

}  // namespace corvane
