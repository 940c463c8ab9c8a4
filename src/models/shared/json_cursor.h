#pragma once

// A value of a parsed model file together with its dotted path from a root word ("assets",
// "charlm assets"): ".key" for an object member, "[i]" for an array element. Every failure of
// the JSON reader's accessors then names the value it is about, written the same way in every
// loader, and no loader spells a path out.
//
// Walking a large table (a vocabulary of many thousand entries) must not cost a string per
// entry: the visitors hand each member or element to the caller as a cursor that only refers to
// its parent and its step, and spell the path out when a message (or a copy) needs it. Such a
// cursor is given by const reference and lives while it is visited; a copy of it is a cursor of
// its own.
//
// The value tree must outlive every cursor into it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"

namespace corvane {

class JsonCursor {
 public:
  // A cursor at `value`, whose path is `path`: for the root of a file, its root word.
  JsonCursor(const json::JsonValue& value, std::string path);

  JsonCursor(const JsonCursor& other);
  JsonCursor& operator=(const JsonCursor& other);
  ~JsonCursor() = default;

  const json::JsonValue& value() const { return *value_; }
  // The dotted path, for messages.
  std::string path() const;
  bool is_null() const { return value_->is_null(); }

  // Typed access: "expected JSON <type word> at <path>" when the value has another type.
  bool as_bool() const;
  std::int64_t as_integer() const;
  double as_number() const;  // an integer converts
  const std::string& as_string() const;
  const json::JsonArray& as_array() const;
  const json::JsonObject& as_object() const;

  // A required member: "expected JSON object at <path>" when this value is no object, "missing
  // JSON key '<key>' at <path>" when it lacks the key.
  JsonCursor member(std::string_view key) const;
  // The member, or nothing when this value is no object or lacks the key (a null member is
  // found).
  std::optional<JsonCursor> find(std::string_view key) const;
  // The same, except that a null member counts as absent: an optional setting left unset.
  std::optional<JsonCursor> find_not_null(std::string_view key) const;

  // Element `index` of this array, which must have it (std::out_of_range otherwise).
  JsonCursor element(std::size_t index) const;

  // visit(const JsonCursor& element) for every element of this array, in order; visit(key,
  // const JsonCursor& value) for every member of this object, in key byte order. This value must
  // be of that type ("expected JSON array/object at <path>").
  template <typename Visit>
  void for_each_element(Visit&& visit) const;
  template <typename Visit>
  void for_each_member(Visit&& visit) const;

  // The strings of this array, in order; each element must be a string.
  std::vector<std::string> strings() const;

 private:
  // A member or element being visited: it refers to `parent` for its path.
  JsonCursor(const json::JsonValue& value, const JsonCursor& parent, std::string_view key);
  JsonCursor(const json::JsonValue& value, const JsonCursor& parent, std::size_t index);

  const json::JsonValue* value_;
  // The whole path, unless the cursor is being visited: then `parent_` spells the path up to
  // the step, which is `key_` or `index_`.
  std::string path_;
  const JsonCursor* parent_ = nullptr;
  std::string_view key_;
  std::optional<std::size_t> index_;
};

template <typename Visit>
void JsonCursor::for_each_element(Visit&& visit) const {
  const json::JsonArray& array = as_array();
  for (std::size_t i = 0; i < array.size(); ++i) visit(JsonCursor(array[i], *this, i));
}

template <typename Visit>
void JsonCursor::for_each_member(Visit&& visit) const {
  for (const auto& [key, value] : as_object()) visit(key, JsonCursor(value, *this, key));
}

}  // namespace corvane
