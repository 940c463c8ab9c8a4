#pragma once

// Readers of a bundle's assets shared by every model loader: configuration values of
// `assets.config` with defaults, vocabularies in their two stored forms (`_unit2id`, an object
// from unit to id, and `_id2unit`, an array whose positions are the ids) and their `lower` flag,
// strings that become text of documents, the unknown-unit rule of lookups, the key of a word in
// a pretrained-embedding vocabulary, and code-point splitting. Errors are JsonError naming the
// dotted path of the value ("assets.config.hidden_dim"), or less where the readers' messages are
// fixed texts (an element of `_id2unit` as "[]"; the cursor notes the full path then); the
// loaders rethrow them as their own error type.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model_bundle.h"
#include "core/utf8.h"
#include "models/shared/json_cursor.h"
#include "models/shared/string_id_map.h"

namespace corvane {

// Unit-to-id maps are searched by string_view without building a string.
using UnitIdMap = StringIdMap;

// The root ("assets") of a bundle's parsed assets text: every error below it names the bundle's
// assets file in a note.
JsonCursor assets_root(const ModelBundle& bundle, const json::JsonValue& assets);

// Optional configuration values: the default when `config` is not an object, or lacks the key,
// or holds null there; otherwise the value must have the type ("expected JSON boolean at
// assets.config.<key>"; an integer is no boolean and 1.0 is no integer; an integer is a number).
bool read_config_bool(const JsonCursor& config, std::string_view key, bool default_value);
std::int64_t read_config_int(const JsonCursor& config, std::string_view key,
                             std::int64_t default_value);
double read_config_double(const JsonCursor& config, std::string_view key, double default_value);

// A required string: "missing JSON key '<key>' at assets.config" when absent, "expected JSON
// string at assets.config.<key>" when of another type (null included).
std::string read_config_string(const JsonCursor& config, std::string_view key);

// An object from unit to integer id: every member one entry. A value that is no integer is named
// as `value_step` says: by its own path ("<object>.<unit>"), or, for the loaders whose messages
// name the map, by the map's (ContextStep::parent).
UnitIdMap read_unit_ids(const JsonCursor& object, ContextStep value_step = ContextStep::named);

// The `_unit2id` member of the vocabulary node, read by read_unit_ids.
UnitIdMap read_unit2id(const JsonCursor& node, ContextStep value_step = ContextStep::named);

// The `_id2unit` member of the vocabulary node, in order. An element that is no string is named
// "<node>._id2unit[]", without its index.
std::vector<std::string> read_id2unit(const JsonCursor& node);

// The vocabulary node's optional `lower` flag: absent is false; a present one, null included,
// must be a boolean.
bool read_lower_flag(const JsonCursor& node);

// A word vocabulary: its `_unit2id`, then its `lower` flag.
struct WordVocabulary {
  UnitIdMap ids;
  bool lower = false;
};
WordVocabulary read_word_vocabulary(const JsonCursor& node);

// True when "<PAD>" has id 0 and "<UNK>" id 1, as the rows of a pretrained embedding have them.
bool has_padding_and_unknown_ids(const UnitIdMap& map);

// `text`, read at `where`, which must be UTF-8: it becomes text of documents, and the JSON
// reader keeps a string's bytes as they are. Otherwise Error "invalid UTF-8 in <what> at
// <path>".
template <typename Error>
const std::string& utf8_text(const std::string& text, const JsonCursor& where,
                             std::string_view what) {
  if (!is_valid_utf8(text))
    throw Error("invalid UTF-8 in " + std::string(what) + " at " + where.path());
  return text;
}

// The string at `value`, which must be UTF-8 (utf8_text).
template <typename Error>
const std::string& read_utf8_string(const JsonCursor& value, std::string_view what) {
  return utf8_text<Error>(value.as_string(), value, what);
}

// The strings of an array, each read as read_utf8_string; `step` names an element that is no
// string (the UTF-8 message names its path).
template <typename Error>
std::vector<std::string> read_utf8_strings(const JsonCursor& array, std::string_view what,
                                           ContextStep step = ContextStep::named) {
  std::vector<std::string> strings;
  strings.reserve(array.as_array().size());
  array.for_each_element(
      [&](const JsonCursor& element) { strings.push_back(read_utf8_string<Error>(element, what)); },
      step);
  return strings;
}

// The unit's id, or 1 (the unknown unit) when the map lacks it.
std::int64_t lookup_unit_id(const UnitIdMap& map, std::string_view unit);

// The word's key in a pretrained-embedding vocabulary: lower-cased when `lower` (throwing
// std::invalid_argument for invalid UTF-8 then), and every ASCII space replaced by U+00A0.
std::string vocab_key(std::string_view word, bool lower);

// One string per code point, in order; invalid UTF-8 throws std::invalid_argument "invalid
// UTF-8 sequence at byte offset <n>".
std::vector<std::string> split_code_points(std::string_view text);

}  // namespace corvane
