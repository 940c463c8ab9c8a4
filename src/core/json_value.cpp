#include "core/json_value.h"

#include <algorithm>

namespace corvane::json {
namespace {

bool key_less(const JsonObject::value_type& member, std::string_view key) {
  return std::string_view(member.first) < key;
}

}  // namespace

JsonObject::JsonObject() = default;
JsonObject::JsonObject(const JsonObject&) = default;
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(const JsonObject&) = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
JsonObject::~JsonObject() = default;

JsonObject JsonObject::from_unique_members(std::vector<value_type> members) {
  JsonObject object;
  const auto by_key = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  // Model files often list keys in order already; sorting is skipped then.
  if (std::is_sorted(members.begin(), members.end(), by_key)) {
    object.members_ = std::move(members);
    return object;
  }
  // Sorting small records (the first eight key bytes as a big-endian number, then the whole
  // key) and moving each member once is far cheaper than sorting the members themselves.
  struct Entry {
    std::uint64_t prefix;
    std::size_t position;
  };
  std::vector<Entry> order(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& key = members[i].first;
    std::uint64_t prefix = 0;
    for (std::size_t b = 0; b < 8; ++b)
      prefix = (prefix << 8) | (b < key.size() ? static_cast<unsigned char>(key[b]) : 0u);
    order[i] = {prefix, i};
  }
  std::sort(order.begin(), order.end(), [&members](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return members[a.position].first < members[b.position].first;
  });
  object.members_.reserve(members.size());
  for (const Entry& entry : order) object.members_.push_back(std::move(members[entry.position]));
  return object;
}

bool JsonObject::insert(std::string key, JsonValue value) {
  const auto place = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (place != members_.end() && place->first == key) return false;
  members_.emplace(place, std::move(key), std::move(value));
  return true;
}

JsonObject::const_iterator JsonObject::find(std::string_view key) const {
  const auto place = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (place != members_.end() && place->first == key) return place;
  return members_.end();
}

bool JsonValue::has_children() const {
  if (const auto* array = std::get_if<JsonArray>(&data_)) return !array->empty();
  if (const auto* object = std::get_if<JsonObject>(&data_)) return !object->empty();
  return false;
}

JsonValue JsonValue::copy_one_level(const JsonValue& source) {
  const auto placeholder = [](const JsonValue& child) {
    // A non-empty container child becomes an empty one of its type; the copy constructor
    // fills it later from its work list.
    if (!child.has_children()) return child.data_;
    return child.type() == JsonType::array ? Data(JsonArray()) : Data(JsonObject());
  };
  JsonValue copy;
  if (const auto* array = source.if_array()) {
    JsonArray elements;
    elements.reserve(array->size());
    for (const JsonValue& element : *array) {
      JsonValue& slot = elements.emplace_back();
      slot.data_ = placeholder(element);
    }
    copy.data_ = std::move(elements);
  } else if (const auto* object = source.if_object()) {
    std::vector<JsonObject::value_type> members;
    members.reserve(object->size());
    for (const auto& [key, value] : *object) {
      auto& slot = members.emplace_back(key, JsonValue());
      slot.second.data_ = placeholder(value);
    }
    JsonObject result;
    result.members_ = std::move(members);  // already in key order
    copy.data_ = std::move(result);
  } else {
    copy.data_ = source.data_;
  }
  return copy;
}

JsonValue::JsonValue(const JsonValue& other) {
  if (!other.has_children()) {
    data_ = other.data_;
    return;
  }
  // Each pending pair is a source container and its still empty copy; the copies' parents
  // are never resized afterwards, so the pointers stay valid.
  std::vector<std::pair<const JsonValue*, JsonValue*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [source, target] = pending.back();
    pending.pop_back();
    *target = copy_one_level(*source);
    if (const auto* array = source->if_array()) {
      auto& copies = std::get<JsonArray>(target->data_);
      for (std::size_t i = 0; i < array->size(); ++i)
        if ((*array)[i].has_children()) pending.emplace_back(&(*array)[i], &copies[i]);
    } else {
      const auto& members = source->if_object()->members_;
      auto& copies = std::get<JsonObject>(target->data_).members_;
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].second.has_children())
          pending.emplace_back(&members[i].second, &copies[i].second);
    }
  }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) *this = JsonValue(other);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  // Taking the source out first keeps this safe when it lies inside this value's own tree; the
  // old content is destroyed (without recursion) with `taken`.
  JsonValue taken(std::move(other));
  data_.swap(taken.data_);
  return *this;
}

JsonValue::~JsonValue() {
  if (has_children()) release_children();
}

void JsonValue::release_children() noexcept {
  // Every container below this one is moved into a flat work list before it is destroyed, so
  // a destructor never runs more than one level deep whatever the depth of the tree.
  std::vector<JsonValue> pending;
  const auto take_containers = [&pending](JsonValue& value) {
    if (auto* array = std::get_if<JsonArray>(&value.data_)) {
      for (JsonValue& element : *array)
        if (element.has_children()) pending.push_back(std::move(element));
    } else if (auto* object = std::get_if<JsonObject>(&value.data_)) {
      for (auto& member : object->members_)
        if (member.second.has_children()) pending.push_back(std::move(member.second));
    }
  };
  take_containers(*this);
  while (!pending.empty()) {
    JsonValue value = std::move(pending.back());
    pending.pop_back();
    take_containers(value);
  }
}

}  // namespace corvane::json
