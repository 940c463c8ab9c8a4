#include "models/shared/model_assets.h"

#include "core/code_point_index.h"
#include "core/json.h"
#include "core/unicode_case.h"

namespace corvane {
namespace {

using detail::JsonValue;

std::string config_context(std::string_view key) { return "assets.config." + std::string(key); }

// The configuration value of `key`, or null when it counts as absent.
const JsonValue* optional_config_value(const JsonValue* config, std::string_view key) {
  const JsonValue* value = detail::find_member(config, key);
  return value && !value->is_null() ? value : nullptr;
}

}  // namespace

bool read_config_bool(const JsonValue* config, std::string_view key, bool default_value) {
  const JsonValue* value = optional_config_value(config, key);
  return value ? detail::as_bool(value, config_context(key)) : default_value;
}

std::int64_t read_config_int(const JsonValue* config, std::string_view key, std::int64_t default_value) {
  const JsonValue* value = optional_config_value(config, key);
  return value ? detail::as_integer(value, config_context(key)) : default_value;
}

double read_config_double(const JsonValue* config, std::string_view key, double default_value) {
  const JsonValue* value = optional_config_value(config, key);
  return value ? detail::as_number(value, config_context(key)) : default_value;
}

std::string read_config_string(const JsonValue* config, std::string_view key) {
  return detail::as_string(&detail::member(config, key, "assets.config"), config_context(key));
}

UnitIdMap read_unit2id(const JsonValue* node, std::string_view path) {
  const std::string map_path = std::string(path) + "._unit2id";
  const detail::JsonObject& units =
      detail::as_object(&detail::member(node, "_unit2id", path), map_path);
  UnitIdMap map;
  map.reserve(units.size());
  for (const auto& [unit, id] : units) {
    // The context is built only for the value that fails.
    const std::int64_t* value = id.if_integer();
    map.emplace(unit, value ? *value : detail::as_integer(&id, map_path + "." + unit));
  }
  return map;
}

std::vector<std::string> read_id2unit(const JsonValue* node, std::string_view path) {
  const std::string list_path = std::string(path) + "._id2unit";
  const detail::JsonArray& units = detail::as_array(&detail::member(node, "_id2unit", path), list_path);
  std::vector<std::string> list;
  list.reserve(units.size());
  const std::string element_path = list_path + "[]";
  for (const JsonValue& unit : units) list.push_back(detail::as_string(&unit, element_path));
  return list;
}

std::int64_t lookup_unit_id(const UnitIdMap& map, std::string_view unit) {
  const auto found = map.find(unit);
  return found == map.end() ? 1 : found->second;
}

std::string vocab_key(std::string_view word, bool lower) {
  const std::string text = lower ? unicode_lower(word) : std::string(word);
  std::string key;
  key.reserve(text.size());
  for (const char c : text) {
    if (c == ' ') {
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
  for (std::uint64_t i = 0; i < index.size(); ++i) code_points.emplace_back(index.slice(i, i + 1));
  return code_points;
}

}  // namespace corvane
