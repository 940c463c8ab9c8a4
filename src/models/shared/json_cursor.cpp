#include "models/shared/json_cursor.h"

#include <utility>

#include "core/json.h"

namespace corvane {

JsonCursor::JsonCursor(const json::JsonValue& value, std::string path)
    : value_(&value), path_(std::move(path)) {}

JsonCursor::JsonCursor(const json::JsonValue& value, const JsonCursor& parent, std::string_view key)
    : value_(&value), parent_(&parent), key_(key) {}

JsonCursor::JsonCursor(const json::JsonValue& value, const JsonCursor& parent, std::size_t index)
    : value_(&value), parent_(&parent), index_(index) {}

// A copy holds its whole path, so that it may outlive the visit that produced the original.
JsonCursor::JsonCursor(const JsonCursor& other) : value_(other.value_), path_(other.path()) {}

JsonCursor& JsonCursor::operator=(const JsonCursor& other) {
  std::string path = other.path();
  value_ = other.value_;
  path_ = std::move(path);
  parent_ = nullptr;
  key_ = {};
  index_.reset();
  return *this;
}

std::string JsonCursor::path() const {
  if (parent_ == nullptr) return path_;
  if (index_) return parent_->path() + "[" + std::to_string(*index_) + "]";
  return parent_->path() + "." + std::string(key_);
}

bool JsonCursor::as_bool() const {
  if (const bool* flag = value_->if_bool()) return *flag;
  json::throw_type_error("boolean", path());
}

std::int64_t JsonCursor::as_integer() const {
  if (const std::int64_t* integer = value_->if_integer()) return *integer;
  json::throw_type_error("integer", path());
}

double JsonCursor::as_number() const {
  if (const double* number = value_->if_number()) return *number;
  if (const std::int64_t* integer = value_->if_integer()) return static_cast<double>(*integer);
  json::throw_type_error("number", path());
}

const std::string& JsonCursor::as_string() const {
  if (const std::string* text = value_->if_string()) return *text;
  json::throw_type_error("string", path());
}

const json::JsonArray& JsonCursor::as_array() const {
  if (const json::JsonArray* array = value_->if_array()) return *array;
  json::throw_type_error("array", path());
}

const json::JsonObject& JsonCursor::as_object() const {
  if (const json::JsonObject* object = value_->if_object()) return *object;
  json::throw_type_error("object", path());
}

JsonCursor JsonCursor::member(std::string_view key) const {
  const json::JsonObject& object = as_object();
  const auto found = object.find(key);
  if (found == object.end())
    throw json::JsonError("missing JSON key '" + std::string(key) + "' at " + path());
  return JsonCursor(found->second, path() + "." + std::string(key));
}

std::optional<JsonCursor> JsonCursor::find(std::string_view key) const {
  const json::JsonValue* value = json::find_member(value_, key);
  if (value == nullptr) return std::nullopt;
  return JsonCursor(*value, path() + "." + std::string(key));
}

std::optional<JsonCursor> JsonCursor::find_not_null(std::string_view key) const {
  const json::JsonValue* value = json::find_member(value_, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return JsonCursor(*value, path() + "." + std::string(key));
}

JsonCursor JsonCursor::element(std::size_t index) const {
  return JsonCursor(as_array().at(index), path() + "[" + std::to_string(index) + "]");
}

std::vector<std::string> JsonCursor::strings() const {
  std::vector<std::string> strings;
  strings.reserve(as_array().size());
  for_each_element([&](const JsonCursor& element) { strings.push_back(element.as_string()); });
  return strings;
}

}  // namespace corvane
