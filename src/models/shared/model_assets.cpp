/*
 * Implements the shared asset readers. These are thin wrappers over JsonCursor that turn absent or
 * null optional values into defaults and build unit-to-id maps. They also turn words into
 * embedding keys and split text into code points.
 */
#include "models/shared/model_assets.h"

#include "core/code_point_index.h"
#include "core/unicode_case.h"

namespace corvane {

// find_not_null treats an absent key and a null value alike, so both give the default; the three
// optional readers share this pattern.
bool read_config_bool(const JsonCursor& config, std::string_view key, bool default_value) {
  const auto value = config.find_not_null(key);
  return value ? value->as_bool() : default_value;
}

std::int64_t read_config_int(const JsonCursor& config, std::string_view key,
                             std::int64_t default_value) {
  const auto value = config.find_not_null(key);
  return value ? value->as_integer() : default_value;
}

double read_config_double(const JsonCursor& config, std::string_view key, double default_value) {
  const auto value = config.find_not_null(key);
  return value ? value->as_number() : default_value;
}

std::string read_config_string(const JsonCursor& config, std::string_view key) {
  // member throws for a missing key, and as_string throws for any other type.
  return config.member(key).as_string();
}

UnitIdMap read_unit_ids(const JsonCursor& units, ContextStep value_step) {
  UnitIdMap map;
  // value_step decides how an id that is no integer is named in the error.
  map.reserve(units.as_object().size());
  units.for_each_member(
      [&](const std::string& unit, const JsonCursor& id) { map.emplace(unit, id.as_integer()); },
      value_step);
  return map;
}

UnitIdMap read_unit2id(const JsonCursor& node, ContextStep value_step) {
  return read_unit_ids(node.member("_unit2id"), value_step);
}

std::vector<std::string> read_id2unit(const JsonCursor& node) {
  return node.member("_id2unit").strings(ContextStep::brackets);
}

bool read_lower_flag(const JsonCursor& node) {
  // find, not find_not_null: a present null reaches as_bool and is rejected, and only an absent
  // flag means false.
  const auto flag = node.find("lower");
  return flag && flag->as_bool();
}

WordVocabulary read_word_vocabulary(const JsonCursor& node) {
  WordVocabulary vocabulary;
  vocabulary.ids = read_unit2id(node);
  vocabulary.lower = read_lower_flag(node);
  return vocabulary;
}

bool has_padding_and_unknown_ids(const UnitIdMap& map) {
  const auto pad = map.find(std::string_view("<PAD>"));
  const auto unk = map.find(std::string_view("<UNK>"));
  // Both ids must match, so a map with <PAD> at 1 fails.
  return pad != map.end() && pad->second == 0 && unk != map.end() && unk->second == 1;
}

std::int64_t lookup_unit_id(const UnitIdMap& map, std::string_view unit) {
  const auto found = map.find(unit);
  // This does not check that 1 really is <UNK>; has_padding_and_unknown_ids is the separate test.
  return found == map.end() ? 1 : found->second;
}

std::string vocab_key(std::string_view word, bool lower) {
  // Lower-casing comes first, so the replacement sees the lowered text. With lower, "New York"
  // becomes "new", U+00A0, "york".
  const std::string text = lower ? unicode_lower(word) : std::string(word);
  std::string key;
  key.reserve(text.size());
  for (const char c : text) {
    if (c == ' ') {
      // These two bytes are U+00A0 in UTF-8. Only the byte 0x20 is replaced; other whitespace
      // stays.
      key += "\xC2\xA0";
    } else {
      key += c;
    }
  }
  return key;
}

std::vector<std::string> split_code_points(std::string_view text) {
  const CodePointIndex index{std::string(text)};
  std::vector<std::string> code_points;
  code_points.reserve(index.size());
  // Each slice holds the bytes of code point i.
  for (std::uint64_t i = 0; i < index.size(); ++i) code_points.emplace_back(index.slice(i, i + 1));
  return code_points;
}

JsonCursor assets_root(const ModelBundle& bundle, const json::JsonValue& assets) {
  // The cursor starts at the path "assets" and carries the assets file's path for error notes.
  return JsonCursor(assets, "assets", bundle.assets_path().string());
}

}  // namespace corvane
