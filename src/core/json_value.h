#pragma once

// The value model of the JSON reader: a tagged value whose arrays keep document order and whose
// objects keep their members sorted by the plain byte order of the keys, with unique keys.
//
// Values from model files are untrusted, so nothing here recurses in proportion to the depth of
// a value: copying and destroying walk the tree with an explicit work list.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error_notes.h"

namespace corvane::json {

// Every failure of the JSON reader: parse errors end with " at JSON byte <offset>", accessor
// errors with " at <dotted path>" when the caller names one. Its notes hold what the message
// leaves out (the file, the full path of a value whose message names less).
class JsonError : public std::runtime_error, public ErrorNotes {
 public:
  using std::runtime_error::runtime_error;
};

// The tags, in the order of the value's alternatives.
enum class JsonType : std::uint8_t {
  null = 0,
  boolean = 1,
  integer = 2,
  number = 3,
  string = 4,
  array = 5,
  object = 6,
};

class JsonValue;

using JsonArray = std::vector<JsonValue>;

// An ordered map from byte string to value, kept as a sorted vector: lookups are binary searches
// and iteration yields the members in key byte order.
class JsonObject {
 public:
  using value_type = std::pair<std::string, JsonValue>;
  using const_iterator = std::vector<value_type>::const_iterator;

  JsonObject();
  JsonObject(const JsonObject&);
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(const JsonObject&);
  JsonObject& operator=(JsonObject&&) noexcept;
  ~JsonObject();

  // Takes members with unique keys in any order and sorts them.
  static JsonObject from_unique_members(std::vector<value_type> members);

  // Inserts a member in its place; returns false, leaving the object unchanged, when the key is
  // already present.
  bool insert(std::string key, JsonValue value);

  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const;

  // The member of that key, or end().
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;

 private:
  friend class JsonValue;
  std::vector<value_type> members_;
};

class JsonValue {
 public:
  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool value) : data_(value) {}
  JsonValue(std::int64_t value) : data_(value) {}
  JsonValue(int value) : data_(static_cast<std::int64_t>(value)) {}
  JsonValue(double value) : data_(value) {}
  JsonValue(std::string value) : data_(std::move(value)) {}
  JsonValue(const char* value) : data_(std::string(value)) {}
  JsonValue(JsonArray value) : data_(std::move(value)) {}
  JsonValue(JsonObject value) : data_(std::move(value)) {}

  // Deep copy and destruction without recursion; moves are cheap.
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept = default;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  JsonType type() const { return static_cast<JsonType>(data_.index()); }
  bool is_null() const { return type() == JsonType::null; }
  bool is_integer() const { return type() == JsonType::integer; }

  // The payload when the value has that type, else null.
  const bool* if_bool() const { return std::get_if<bool>(&data_); }
  const std::int64_t* if_integer() const { return std::get_if<std::int64_t>(&data_); }
  const double* if_number() const { return std::get_if<double>(&data_); }
  const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  const JsonArray* if_array() const { return std::get_if<JsonArray>(&data_); }
  const JsonObject* if_object() const { return std::get_if<JsonObject>(&data_); }

 private:
  using Data =
      std::variant<std::monostate, bool, std::int64_t, double, std::string, JsonArray, JsonObject>;

  // True for an array or object with at least one element.
  bool has_children() const;
  // Moves every non-empty container below this value into a work list and destroys the rest.
  void release_children() noexcept;
  // A copy of the value whose container children are empty containers of their type, to be
  // filled by the copy constructor's work list.
  static JsonValue copy_one_level(const JsonValue& source);

  Data data_;
};

inline JsonObject::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return members_.end(); }
inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline bool JsonObject::contains(std::string_view key) const { return find(key) != end(); }

}  // namespace corvane::json
