#pragma once

// A strict, read-only JSON reader for model files (manifests, indexes, assets). Parse errors
// name the byte offset where they were found; the typed accessors name the dotted path of the
// value that the caller passes as context ("manifest.tensors[3].shape"). Model readers rethrow
// JsonError as their own error type with the same text.
//
// Model files are untrusted: numbers convert the same under every process locale, nesting is
// limited to max_json_depth containers, and nothing recurses in proportion to the input.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_value.h"

namespace corvane::json {

// The deepest nesting of arrays and objects that a text may have; one more container fails
// with "JSON nesting deeper than 512 levels" at its opening bracket.
inline constexpr std::size_t max_json_depth = 512;

// Parses a whole text; any value may stand at the top.
JsonValue parse_json(std::string_view text);

// read_json_file_text, then parse_json.
JsonValue parse_json_file(const std::filesystem::path& path);

// The whole file as bytes (binary mode: no newline, encoding or byte-order-mark handling).
// "cannot open JSON file: <path>" when it cannot be opened, "cannot read JSON file: <path>" when
// reading fails or the path names no regular file (a directory, a pipe, a device).
std::string read_json_file_text(const std::filesystem::path& path);

// " at <context>", or nothing for an empty context.
std::string context_suffix(std::string_view context);

// Throws "expected JSON <type_word>" with the context suffix.
[[noreturn]] void throw_type_error(std::string_view type_word, std::string_view context);

// Typed access: each fails with throw_type_error when the value is missing (null pointer) or of
// another type.
const JsonArray& as_array(const JsonValue* value, std::string_view context);
bool as_bool(const JsonValue* value, std::string_view context);
std::int64_t as_integer(const JsonValue* value, std::string_view context);
double as_number(const JsonValue* value, std::string_view context);  // an integer converts
const JsonObject& as_object(const JsonValue* value, std::string_view context);
const std::string& as_string(const JsonValue* value, std::string_view context);

// A required member: "expected JSON object" when `value` is no object, "missing JSON key '<key>'"
// when it lacks the key, each with the context suffix.
const JsonValue& member(const JsonValue* value, std::string_view key, std::string_view context);

// The member's value, or null when `value` is null, not an object or lacks the key.
const JsonValue* find_member(const JsonValue* value, std::string_view key) noexcept;

// Runs read() on a value whose message context names less than its whole path (a file's fixed
// contexts, such as "index.bundles[]"): an error escaping it gets the note "JSON path: <path>".
template <typename Read>
decltype(auto) at_path(const std::string& path, Read&& read) {
  return with_error_note(std::forward<Read>(read), [&] { return "JSON path: " + path; });
}

}  // namespace corvane::json
