/*
 * Implements the cursor declared in json_cursor.h. A cursor either holds its own path, context and
 * file (a root, a copy, or a value returned by member, find, find_not_null, element or
 * with_context), or refers to a parent and one step while a visitor hands it out. In the second
 * case path(), context() and file() walk up the parent chain to spell them out. Accessors report
 * failures through throw_located, so each error carries its context, the path note and the file
 * note.
 */
#include "models/shared/json_cursor.h"

#include <utility>

#include "core/json.h"

namespace corvane {
namespace {

// An index wins over the key: index 3 gives "[3]", while key "lexicon" with no index gives
// ".lexicon".
std::string step_text(std::string_view key, std::optional<std::size_t> index) {
  if (index) return "[" + std::to_string(*index) + "]";
  return "." + std::string(key);
}

}  // namespace

// A root names itself by its path, so its context starts equal to the path, and the null file adds
// no file note.
JsonCursor::JsonCursor(const json::JsonValue& value, std::string path)
    : JsonCursor(value, path, path, nullptr) {}

// The file name is shared through a shared_ptr, so descendants and copies all point to one string.
JsonCursor::JsonCursor(const json::JsonValue& value, std::string path, std::string file)
    : JsonCursor(value, path, path, std::make_shared<const std::string>(std::move(file))) {}

JsonCursor::JsonCursor(const json::JsonValue& value, std::string path, std::string context,
                       std::shared_ptr<const std::string> file)
    : value_(&value), path_(std::move(path)), context_(std::move(context)), file_(std::move(file)) {}

// Only a view of the key is kept, so the key's characters must outlive this cursor;
// for_each_member passes the object's own key.
JsonCursor::JsonCursor(const json::JsonValue& value, const JsonCursor& parent, std::string_view key,
                       ContextStep step)
    : value_(&value), parent_(&parent), key_(key), step_(step) {}

JsonCursor::JsonCursor(const json::JsonValue& value, const JsonCursor& parent, std::size_t index,
                       ContextStep step)
    : value_(&value), parent_(&parent), index_(index), step_(step) {}

// A copy holds its whole path and context, so that it may outlive the visit that produced the
// original.
JsonCursor::JsonCursor(const JsonCursor& other)
    : value_(other.value_), path_(other.path()), context_(other.context()), file_(other.file()) {}

// Both strings and the file are read from `other` before any member is overwritten, since `other`
// may be this cursor or may refer to it as parent. The parent link is then cleared, so the result
// holds everything itself.
JsonCursor& JsonCursor::operator=(const JsonCursor& other) {
  std::string path = other.path();
  std::string context = other.context();
  file_ = other.file();
  value_ = other.value_;
  path_ = std::move(path);
  context_ = std::move(context);
  parent_ = nullptr;
  key_ = {};
  index_.reset();
  step_ = ContextStep::named;
  return *this;
}

std::string JsonCursor::path() const {
  // A member "lexicon" and then element 3 under root "assets" build "assets" + ".lexicon" + "[3]".
  if (parent_ == nullptr) return path_;
  return parent_->path() + step_text(key_, index_);
}

std::string JsonCursor::context() const {
  if (parent_ == nullptr) return context_;
  // A referring cursor asks its parent to apply its step, so the step rules live in child_context
  // alone.
  return parent_->child_context(key_, index_, step_);
}

std::string JsonCursor::child_context(std::string_view key, std::optional<std::size_t> index,
                                      ContextStep step) const {
  std::string own = context();
  // An empty context stays empty for everything below it, whatever the step.
  if (own.empty()) return own;
  switch (step) {
    case ContextStep::named:
      return own + step_text(key, index);
    case ContextStep::brackets:
      // Under brackets only an element loses its index: "assets.lexicon" gives "assets.lexicon[]"
      // for every element, while a member still gets ".key".
      return index ? own + "[]" : own + step_text(key, index);
    case ContextStep::parent:
      return own;
    case ContextStep::none:
      return {};
  }
  // Reached only for a value outside the enumerators; the context is then kept.
  return own;
}

JsonCursor JsonCursor::with_context(std::string context) const {
  // Path and file are kept, and only the name used in messages changes.
  return JsonCursor(*value_, path(), std::move(context), file());
}

const std::shared_ptr<const std::string>& JsonCursor::file() const {
  return parent_ == nullptr ? file_ : parent_->file();
}

std::string JsonCursor::path_note() const {
  std::string full = path();
  // No note is added when the context already spells the full path, so "JSON path:" appears only
  // when the context names less.
  if (full == context()) return {};
  return "JSON path: " + full;
}

void JsonCursor::throw_type_error(std::string_view type_word) const {
  throw_located<json::JsonError>("expected JSON " + std::string(type_word));
}

bool JsonCursor::as_bool() const {
  if (const bool* flag = value_->if_bool()) return *flag;
  throw_type_error("boolean");
}

std::int64_t JsonCursor::as_integer() const {
  if (const std::int64_t* integer = value_->if_integer()) return *integer;
  throw_type_error("integer");
}

double JsonCursor::as_number() const {
  if (const double* number = value_->if_number()) return *number;
  // An integer is converted to double, which rounds integers beyond 2^53 in magnitude.
  if (const std::int64_t* integer = value_->if_integer()) return static_cast<double>(*integer);
  throw_type_error("number");
}

const std::string& JsonCursor::as_string() const {
  if (const std::string* text = value_->if_string()) return *text;
  throw_type_error("string");
}

const json::JsonArray& JsonCursor::as_array() const {
  if (const json::JsonArray* array = value_->if_array()) return *array;
  throw_type_error("array");
}

const json::JsonObject& JsonCursor::as_object() const {
  if (const json::JsonObject* object = value_->if_object()) return *object;
  throw_type_error("object");
}

JsonCursor JsonCursor::member(std::string_view key) const {
  // This throws "expected JSON object" first when the value is no object, and the missing-key
  // error is located at this value, not at the absent member.
  const json::JsonObject& object = as_object();
  const auto found = object.find(key);
  if (found == object.end())
    throw_located<json::JsonError>("missing JSON key '" + std::string(key) + "'");
  // The result holds its whole path and context rather than a parent link, so it may outlive this
  // cursor.
  return JsonCursor(found->second, path() + step_text(key, std::nullopt),
                    child_context(key, std::nullopt, ContextStep::named), file());
}

std::optional<JsonCursor> JsonCursor::find(std::string_view key) const {
  // Unlike member, a missing key or a value that is no object gives nothing here instead of an
  // error.
  const json::JsonValue* value = json::find_member(value_, key);
  if (value == nullptr) return std::nullopt;
  return JsonCursor(*value, path() + step_text(key, std::nullopt),
                    child_context(key, std::nullopt, ContextStep::named), file());
}

std::optional<JsonCursor> JsonCursor::find_not_null(std::string_view key) const {
  const json::JsonValue* value = json::find_member(value_, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return JsonCursor(*value, path() + step_text(key, std::nullopt),
                    child_context(key, std::nullopt, ContextStep::named), file());
}

JsonCursor JsonCursor::element(std::size_t index, ContextStep step) const {
  // at() throws std::out_of_range when the array has no such index.
  return JsonCursor(as_array().at(index), path() + step_text({}, index),
                    child_context({}, index, step), file());
}

std::vector<std::string> JsonCursor::strings(ContextStep step) const {
  std::vector<std::string> strings;
  // as_array throws before the loop when this value is no array; the elements are visited as
  // referring cursors, so no path string is built unless as_string fails.
  strings.reserve(as_array().size());
  for_each_element([&](const JsonCursor& element) { strings.push_back(element.as_string()); },
                   step);
  return strings;
}

}  // namespace corvane
