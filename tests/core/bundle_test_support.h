#pragma once

// Test support for model bundles and indexes: a small mutable JSON tree for writing (and
// breaking) manifests and indexes, a bundle writer, and a scratch directory per test.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_value.h"
#include "core/sha256.h"

namespace corvane::testing {

namespace fs = std::filesystem;

// A JSON document to edit: objects keep their members in insertion order; scalars hold their
// JSON text as written, so any token (even an invalid one) can be planted.
struct Node {
  enum class Kind { scalar, array, object };
  Kind kind = Kind::scalar;
  std::string text = "null";
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> elements;

  static Node raw(std::string json) {
    Node node;
    node.text = std::move(json);
    return node;
  }
  static Node string(std::string_view value) { return raw(quote(value)); }
  static Node integer(std::int64_t value) { return raw(std::to_string(value)); }
  static Node array(std::vector<Node> elements = {}) {
    Node node;
    node.kind = Kind::array;
    node.elements = std::move(elements);
    return node;
  }
  static Node object() {
    Node node;
    node.kind = Kind::object;
    return node;
  }

  // The member of that key, appended (null) when absent.
  Node& operator[](std::string_view key) {
    for (auto& [name, value] : members)
      if (name == key) return value;
    return members.emplace_back(std::string(key), Node()).second;
  }
  Node& operator[](std::size_t i) { return elements.at(i); }
  void erase(std::string_view key) {
    std::erase_if(members, [key](const auto& member) { return member.first == key; });
  }

  static Node from(const json::JsonValue& value) {
    if (const auto* array = value.if_array()) {
      Node node = Node::array();
      for (const auto& element : *array) node.elements.push_back(from(element));
      return node;
    }
    if (const auto* object = value.if_object()) {
      Node node = Node::object();
      for (const auto& [key, member] : *object) node.members.emplace_back(key, from(member));
      return node;
    }
    if (const auto* text = value.if_string()) return string(*text);
    if (const auto* integer = value.if_integer()) return Node::integer(*integer);
    if (const auto* flag = value.if_bool()) return raw(*flag ? "true" : "false");
    if (const auto* number = value.if_number()) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.17g", *number);
      return raw(buffer);
    }
    return Node();
  }

  static std::string quote(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(c));
        out += buffer;
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

  std::string dump() const {
    std::string out;
    dump_into(out);
    return out;
  }

  void dump_into(std::string& out) const {
    if (kind == Kind::scalar) {
      out += text;
    } else if (kind == Kind::array) {
      out += '[';
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += ", ";
        elements[i].dump_into(out);
      }
      out += ']';
    } else {
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ", ";
        out += quote(members[i].first) + ": ";
        members[i].second.dump_into(out);
      }
      out += '}';
    }
  }
};

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // A new file rather than a truncated one: ext4 flushes a file truncated and rewritten in
  // place to disk on close, which would make the many small writes of these tests slow.
  std::error_code ignored;
  fs::remove(path, ignored);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                               static_cast<std::streamsize>(bytes.size()));
}

struct TensorSpec {
  std::string name;
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::string bytes;
};

// Writes assets.json, tensors.bin (tensors back to back at aligned offsets) and the artifacts
// into `dir`, and returns the manifest that describes them; write_manifest puts it in place.
inline Node write_bundle_files(const fs::path& dir, const std::vector<TensorSpec>& tensors,
                               const std::string& assets = R"({"config": {"hidden_dim": 4}})",
                               const std::vector<std::pair<std::string, std::string>>& artifacts = {},
                               std::uint64_t alignment = 64) {
  write_file(dir / "assets.json", assets);
  std::string blob;
  Node entries = Node::array();
  for (const TensorSpec& tensor : tensors) {
    blob.resize((blob.size() + alignment - 1) / alignment * alignment, '\0');
    Node entry = Node::object();
    entry["name"] = Node::string(tensor.name);
    entry["dtype"] = Node::string(tensor.dtype);
    Node shape = Node::array();
    for (const std::int64_t dimension : tensor.shape) shape.elements.push_back(Node::integer(dimension));
    entry["shape"] = shape;
    entry["offset"] = Node::integer(static_cast<std::int64_t>(blob.size()));
    entry["nbytes"] = Node::integer(static_cast<std::int64_t>(tensor.bytes.size()));
    entry["sha256"] = Node::string(sha256_hex(tensor.bytes));
    entries.elements.push_back(entry);
    blob += tensor.bytes;
  }
  write_file(dir / "tensors.bin", blob);

  Node manifest = Node::object();
  manifest["format"] = Node::string("corvane-model-bundle");
  manifest["format_version"] = Node::integer(1);
  manifest["byte_order"] = Node::string("little");
  manifest["language"] = Node::string("en");
  manifest["processor"] = Node::string("pos");
  manifest["package"] = Node::string("default");
  manifest["kestro_version"] = Node::string("1.14.0");
  manifest["resources_version"] = Node::string("1.14.0");
  manifest["tensor_alignment"] = Node::integer(static_cast<std::int64_t>(alignment));
  manifest["assets"] = Node::object();
  manifest["assets"]["path"] = Node::string("assets.json");
  manifest["assets"]["sha256"] = Node::string(sha256_hex(assets));
  manifest["tensor_file"] = Node::object();
  manifest["tensor_file"]["path"] = Node::string("tensors.bin");
  manifest["tensor_file"]["size"] = Node::integer(static_cast<std::int64_t>(blob.size()));
  manifest["tensor_file"]["sha256"] = Node::string(sha256_hex(blob));
  if (!artifacts.empty()) {
    Node list = Node::array();
    for (const auto& [path, bytes] : artifacts) {
      write_file(dir / path, bytes);
      Node artifact = Node::object();
      artifact["path"] = Node::string(path);
      artifact["size"] = Node::integer(static_cast<std::int64_t>(bytes.size()));
      artifact["sha256"] = Node::string(sha256_hex(bytes));
      list.elements.push_back(artifact);
    }
    manifest["artifacts"] = list;
  }
  manifest["tensors"] = entries;
  return manifest;
}

inline void write_manifest(const fs::path& dir, const Node& manifest) {
  write_file(dir / "manifest.json", manifest.dump());
}

// The little-endian bytes of a float32 array.
inline std::string float_bytes(std::initializer_list<float> values) {
  std::string bytes(values.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), std::data(values), bytes.size());
  return bytes;
}

// A fresh directory under the system's temporary directory, removed with the object.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::string_view tag)
      : path_(fs::temp_directory_path() /
              ("corvane_" + std::string(tag) + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace corvane::testing
