#pragma once

// A value of a parsed model file together with its dotted path from a root word ("assets",
// "charlm assets"): ".key" for an object member, "[i]" for an array element. Every failure of
// the JSON reader's accessors then names the value it is about, written the same way in every
// loader, and no loader spells a path out.
//
// A message names the value's context, which is its path unless the loader says otherwise: some
// messages are fixed texts that name less (an element as "[]" without its index, a value of a
// map by the map's path, or no place at all). The full path then goes into a note of the error
// ("JSON path: assets.lexicon[3]"), so the place is never lost.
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"

namespace corvane {

// How the context of a member or element follows from its parent's: with its step (".key" or
// "[i]", as the path), with "[]" for an element of any index, the parent's context unchanged, or
// none. A value whose context is empty is named nowhere, nor is anything below it.
enum class ContextStep { named, brackets, parent, none };

class JsonCursor {
 public:
  // A cursor at `value`, whose path is `path`: for the root of a file, its root word.
  JsonCursor(const json::JsonValue& value, std::string path);
  // The same, for the root of the file `file`, which every error below it names in a note
  // ("file: <file>").
  JsonCursor(const json::JsonValue& value, std::string path, std::string file);

  JsonCursor(const JsonCursor& other);
  JsonCursor& operator=(const JsonCursor& other);
  ~JsonCursor() = default;

  const json::JsonValue& value() const { return *value_; }
  // The dotted path.
  std::string path() const;
  // What messages about this value name after " at " (empty: nothing).
  std::string context() const;
  bool is_null() const { return value_->is_null(); }

  // The same value, named `context` in messages (empty: named nowhere); its members and
  // elements follow from that context.
  JsonCursor with_context(std::string context) const;
  JsonCursor unlocated() const { return with_context({}); }

  // Throws JsonError "expected JSON <type_word>" naming this value.
  [[noreturn]] void throw_type_error(std::string_view type_word) const;
  // Throws `Error(message + " at " + context())` (or the message alone without a context), with
  // the path in a note when the context names less.
  template <typename Error>
  [[noreturn]] void throw_located(std::string message) const;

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
  JsonCursor element(std::size_t index, ContextStep step = ContextStep::named) const;

  // visit(const JsonCursor& element) for every element of this array, in order; visit(key,
  // const JsonCursor& value) for every member of this object, in key byte order. This value must
  // be of that type ("expected JSON array/object at <context>"). `step` says how the visited
  // values are named in messages.
  template <typename Visit>
  void for_each_element(Visit&& visit, ContextStep step = ContextStep::named) const;
  template <typename Visit>
  void for_each_member(Visit&& visit, ContextStep step = ContextStep::named) const;

  // The strings of this array, in order; each element must be a string.
  std::vector<std::string> strings(ContextStep step = ContextStep::named) const;

 private:
  // A member or element being visited: it refers to `parent` for its path and context.
  JsonCursor(const json::JsonValue& value, const JsonCursor& parent, std::string_view key,
             ContextStep step);
  JsonCursor(const json::JsonValue& value, const JsonCursor& parent, std::size_t index,
             ContextStep step);
  // A member or element that holds its whole path and context, and its root's file.
  JsonCursor(const json::JsonValue& value, std::string path, std::string context,
             std::shared_ptr<const std::string> file);

  // The context of a member named `key` (or of element `index`) taken with `step`.
  std::string child_context(std::string_view key, std::optional<std::size_t> index,
                            ContextStep step) const;
  // The note that names the path, or nothing when the context names it already.
  std::string path_note() const;
  // The file of the root, or null when the root names none.
  const std::shared_ptr<const std::string>& file() const;

  const json::JsonValue* value_;
  // The whole path and context, unless the cursor is being visited: then `parent_` spells both
  // up to the step, which is `key_` or `index_`, taken with `step_`.
  std::string path_;
  std::string context_;
  std::shared_ptr<const std::string> file_;
  const JsonCursor* parent_ = nullptr;
  std::string_view key_;
  std::optional<std::size_t> index_;
  ContextStep step_ = ContextStep::named;
};

template <typename Visit>
void JsonCursor::for_each_element(Visit&& visit, ContextStep step) const {
  const json::JsonArray& array = as_array();
  for (std::size_t i = 0; i < array.size(); ++i) visit(JsonCursor(array[i], *this, i, step));
}

template <typename Visit>
void JsonCursor::for_each_member(Visit&& visit, ContextStep step) const {
  for (const auto& [key, value] : as_object()) visit(key, JsonCursor(value, *this, key, step));
}

template <typename Error>
void JsonCursor::throw_located(std::string message) const {
  const std::string where = context();
  if (!where.empty()) message += " at " + where;
  Error error(message);
  error.add_note(path_note());
  if (file()) error.add_note("file: " + *file());
  throw error;
}

}  // namespace corvane
