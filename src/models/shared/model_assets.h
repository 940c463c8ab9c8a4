#pragma once

// Readers of a bundle's assets JSON shared by every model loader: configuration values of
// `assets.config` with defaults, vocabularies in their two stored forms (`_unit2id`, an object
// from unit to id, and `_id2unit`, an array whose positions are the ids), the unknown-unit rule
// of lookups, the key of a word in a pretrained-embedding vocabulary, and code-point splitting.
// Errors are JsonError naming the dotted path of the value ("assets.config.hidden_dim"); the
// loaders rethrow them as their own error type.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_value.h"

namespace corvane {

// Unit-to-id maps are searched by string_view without building a string.
struct UnitHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view unit) const { return std::hash<std::string_view>{}(unit); }
};
using UnitIdMap = std::unordered_map<std::string, std::int64_t, UnitHash, std::equal_to<>>;

// Optional configuration values: the default when `config` is not an object, or lacks the key,
// or holds null there; otherwise the value must have the type ("expected JSON boolean at
// assets.config.<key>"; an integer is no boolean and 1.0 is no integer; an integer is a number).
bool read_config_bool(const detail::JsonValue* config, std::string_view key, bool default_value);
std::int64_t read_config_int(const detail::JsonValue* config, std::string_view key,
                             std::int64_t default_value);
double read_config_double(const detail::JsonValue* config, std::string_view key, double default_value);

// A required string: "missing JSON key '<key>' at assets.config" when absent, "expected JSON
// string at assets.config.<key>" when of another type (null included).
std::string read_config_string(const detail::JsonValue* config, std::string_view key);

// The `_unit2id` member of the vocabulary node at `path`: every member one entry, unit to id.
UnitIdMap read_unit2id(const detail::JsonValue* node, std::string_view path);

// The `_id2unit` member of the vocabulary node at `path`, in order.
std::vector<std::string> read_id2unit(const detail::JsonValue* node, std::string_view path);

// The unit's id, or 1 (the unknown unit) when the map lacks it.
std::int64_t lookup_unit_id(const UnitIdMap& map, std::string_view unit);

// The word's key in a pretrained-embedding vocabulary: lower-cased when `lower` (throwing
// std::invalid_argument for invalid UTF-8 then), and every ASCII space replaced by U+00A0.
std::string vocab_key(std::string_view word, bool lower);

// One string per code point, in order; invalid UTF-8 throws std::invalid_argument "invalid
// UTF-8 sequence at byte offset <n>".
std::vector<std::string> split_code_points(std::string_view text);

}  // namespace corvane
