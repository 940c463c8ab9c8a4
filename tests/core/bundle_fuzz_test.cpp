// Hostile model files: thousands of random mutations of a valid manifest and a valid index,
// at the byte level and at the JSON level. Each must open correctly or fail with the model's
// own error; a crash, a hang, another exception type, a read outside a mapped file or a file
// outside the bundle is a failure. The seed is fixed so that every run tries the same inputs;
// the sanitizer build runs this too.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "bundle_test_support.h"
#include "core/json.h"
#include "core/model_bundle.h"
#include "core/model_index.h"

namespace corvane {
namespace {

using testing::Node;
using testing::ScratchDirectory;
namespace fs = std::filesystem;

// The fixed seed makes every run try the same mutations, so an iteration number in a failure
// message reproduces it.
constexpr std::uint64_t kSeed = 0x5EED'B0D1E5;
constexpr int kManifestMutations = 3000;
constexpr int kIndexMutations = 1500;

// Mutator draws every choice from one mt19937_64. The order of calls therefore fixes the inputs,
// and adding a draw anywhere changes every later mutation.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : random_(seed) {}

  // below returns 0 for n == 0 instead of dividing by zero. Otherwise it is random_() % n; a draw
  // of 13 with n = 6 gives 1.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : random_() % n; }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  // A mutation of a valid document (`text`, parsed as `value`): byte-level edits of the text,
  // or JSON-level edits of the tree, sometimes followed by byte-level edits.
  std::string mutate_document(const std::string& text, const json::JsonValue& value) {
    // About 40% of the mutations are plain byte edits. The rest are tree edits, and 10% of those
    // get byte edits on top.
    if (chance(40)) return mutate_bytes(text);
    Node tree = Node::from(value);
    mutate_tree(tree);
    return chance(10) ? mutate_bytes(tree.dump()) : tree.dump();
  }

  // A few byte-level edits of a JSON text.
  std::string mutate_bytes(std::string text) {
    // The NUL is appended after construction, because a std::string built from a char pointer
    // stops at the first NUL.
    static const std::string kInteresting =
        std::string("{}[]\",:-+.eE0123456789\\/ \t\nnulltrue\xff\x80") + '\0';
    // One to four edits are made. The loop stops once text is empty, since below(0) would give 0
    // and text[0] would then be out of range.
    for (std::size_t edits = 1 + below(4); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = below(text.size());
      switch (below(6)) {
        case 0:
          text[at] = static_cast<char>(text[at] ^ (1 << below(8)));
          break;
        case 1:
          text[at] = kInteresting[below(kInteresting.size())];
          break;
        case 2:
          // std::string::erase clamps the count, so erasing up to 8 bytes near the end just
          // removes the tail.
          text.erase(at, 1 + below(8));
          break;
        case 3:
          for (std::size_t n = 1 + below(6); n > 0; --n)
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), kInteresting[below(kInteresting.size())]);
          break;
        case 4:
          // at is always below size, so resize always shortens the text, down to empty when at is
          // 0.
          text.resize(at);
          break;
        default: {
          // This copies 1 to 40 bytes starting at at and inserts them at a fresh random position.
          // For a size of 10 and an at of 7, the length is 1 to 3.
          const std::size_t length = 1 + below(std::min<std::size_t>(40, text.size() - at));
          text.insert(below(text.size()), text.substr(at, length));
        }
      }
    }
    return text;
  }

  // A few JSON-level edits: values of other types, extreme numbers, long strings, traversal
  // paths, deep nesting, removed, repeated and reordered members and elements.
  void mutate_tree(Node& root) {
    // The nodes are collected again for each edit, because an earlier edit may replace, erase or
    // append nodes and leave the old pointers dangling.
    for (std::size_t edits = 1 + below(3); edits > 0; --edits) {
      std::vector<Node*> nodes;
      collect(root, nodes);
      // 15% of the edits aim at members keyed "path" at any depth. If an earlier edit removed them
      // all, the edit falls through to an ordinary one.
      if (chance(15)) {
        // Paths are the members an attacker aims at: give one of them a hostile path.
        std::vector<Node*> paths;
        for (Node* node : nodes)
          for (auto& [key, value] : node->members)
            if (key == "path") paths.push_back(&value);
        if (!paths.empty()) {
          static const char* const kPaths[] = {
              "../outside.json", "..\\outside.json", "sub/../../outside.json", "./../outside.json",
              "/etc/passwd", "C:outside.json", "\\outside.json", "..", ".", "", "..\u0000",
              "outside.json\u0000/../../outside.json", "sub/", "manifest.json"};
          *paths[below(paths.size())] = Node::raw("\"" + std::string(kPaths[below(std::size(kPaths))]) + "\"");
          // continue skips the ordinary edit, so a path replacement counts as the whole edit.
          continue;
        }
      }
      // nodes always holds at least the root, so below never gets 0 here.
      Node& target = *nodes[below(nodes.size())];
      // Cases 0 and 1 both replace the target, so a replacement is two of the five choices.
      switch (below(5)) {
        case 0:
        case 1:
          target = hostile_value();
          break;
        case 2:
          if (target.kind == Node::Kind::object && !target.members.empty()) {
            target.members.erase(target.members.begin() + static_cast<std::ptrdiff_t>(below(target.members.size())));
          } else if (target.kind == Node::Kind::array && !target.elements.empty()) {
            target.elements.erase(target.elements.begin() + static_cast<std::ptrdiff_t>(below(target.elements.size())));
          } else {
            target = hostile_value();
          }
          break;
        case 3:
          if (target.kind == Node::Kind::object && !target.members.empty()) {
            // A repeated key, an unknown key, or a member moved to the end.
            auto member = target.members[below(target.members.size())];
            if (chance(50)) member.second = hostile_value();
            if (chance(30)) member.first += "_unknown";
            target.members.push_back(member);
          } else if (target.kind == Node::Kind::array && !target.elements.empty()) {
            target.elements.push_back(target.elements[below(target.elements.size())]);
          } else {
            target = hostile_value();
          }
          break;
        default:
          if (target.kind == Node::Kind::array && target.elements.size() > 1) {
            std::swap(target.elements[below(target.elements.size())],
                      target.elements[below(target.elements.size())]);
          } else if (target.kind == Node::Kind::scalar && target.text.front() != '"' &&
                     target.text.front() != 'n' && target.text.front() != 't' &&
                     target.text.front() != 'f') {
            target = Node::raw(numeric_variant(target.text));
          } else {
            target = hostile_value();
          }
      }
    }
  }

 private:
  static void collect(Node& node, std::vector<Node*>& out) {
    out.push_back(&node);
    for (auto& member : node.members) collect(member.second, out);
    for (auto& element : node.elements) collect(element, out);
  }

  // For "8" the variants are "-8", "80", "8e300", "8.5", "18" and "8000000000000000000000".
  std::string numeric_variant(const std::string& number) {
    const std::string variants[] = {"-" + number, number + "0", number + "e300", number + ".5",
                                    "1" + number, number + "000000000000000000000"};
    return variants[below(std::size(variants))];
  }

  Node hostile_value() {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    static const char* const kTexts[] = {
        "null", "true", "false", "0", "-1", "1", "7", "64", "63", "65", "-0", "0.5", "1e400", "-1e-400",
        "9223372036854775807", "-9223372036854775808", "9223372036854775808", "18446744073709551615",
        "4611686018427387904", "2147483648", "1e308", "[]", "{}", "[1, 2, 3]", "[-1]",
        "[4611686018427387904, 4611686018427387904]", "[0]", "[1e2]", "\"\"", "\".\"", "\"..\"",
        "\"../outside.json\"", "\"/etc/passwd\"", "\"a/../../b\"", "\"C:x\"", "\"\\\\x\"",
        "\"..\\\\outside.json\"", "\"x\\u0000y\"", "\"..\\u0000\"", "\"manifest.json\"",
        "\"tensors.bin\"", "\"assets.json\"", "\"sub/pkg.bin\"", "\"float32\"", "\"complex128\"",
        "\"bool\"", "\"w\"", "\"\\ud800\"", "\"little\"", "\"corvane-model-bundle\"",
        "\"corvane-model-index\"", "\"1.14.0\"", "\"en\"", "\"pos\"", "\"default\"",
    };
    // Cases 0, 1 and 2 are each one draw in eight; the remaining five draws pick a listed text.
    switch (below(8)) {
      case 0:
        // This gives 300 to 699 open brackets, followed half the time by 700 closing ones, which
        // is more closers than openers, and otherwise left unclosed.
        return Node::raw(std::string(300 + below(400), '[') + std::string(below(2) ? 700 : 0, ']'));
      case 1:
        return Node::string(std::string(1 + below(200000), 'a'));
      case 2:
        // random_() % big lies in [0, big) and is negated 20% of the time, so the result never
        // reaches the int64 minimum.
        return Node::integer(static_cast<std::int64_t>(random_() % static_cast<std::uint64_t>(big)) *
                             (chance(20) ? -1 : 1));
      default:
        return Node::raw(kTexts[below(std::size(kTexts))]);
    }
  }

  std::mt19937_64 random_;
};

// typeid(e).name() is implementation-defined, but it tells apart exception types that a message
// alone might not.
std::string describe(const std::exception& e) {
  return std::string(typeid(e).name()) + ": " + e.what();
}

TEST(HostileFiles, MutatedManifestsOpenOrFailWithTheBundleError) {
  ScratchDirectory scratch("fuzz_manifest");
  const fs::path dir = scratch.path() / "bundle";
  const std::vector<testing::TensorSpec> tensors = {
      {"w", "float32", {2, 3}, testing::float_bytes({1, 2, 3, 4, 5, 6})},
      {"e", "int64", {0}, ""},
      {"flag", "bool", {}, "\x01"},
      {"b", "bfloat16", {1, 2}, "abcd"},
  };
  const Node base = testing::write_bundle_files(dir, tensors, R"({"config": {"hidden_dim": 4}})",
                                                {{"sub/pkg.bin", "archive"}}, 8);
  testing::write_file(scratch.path() / "outside.json", "\"OUTSIDE\"");
  const std::string base_text = base.dump();
  const json::JsonValue base_value = json::parse_json(base_text);

  Mutator mutate(kSeed);
  int opened = 0;
  for (int iteration = 0; iteration < kManifestMutations; ++iteration) {
    const std::string text = mutate.mutate_document(base_text, base_value);
    testing::write_file(dir / "manifest.json", text);
    // verify is drawn after the mutation from the same generator, so the seed also fixes which
    // iterations verify hashes.
    const bool verify = mutate.chance(50);
    try {
      const ModelBundle bundle(dir, verify);
      ++opened;
      // Whatever opened must stay inside its files.
      EXPECT_NE(bundle.assets(), "\"OUTSIDE\"") << "iteration " << iteration;
      std::uint64_t sum = 0;
      for (const TensorDescriptor& tensor : bundle.tensors()) {
        // The offset is checked first so that size - offset on the next line can't wrap. Comparing
        // against that difference also avoids overflowing offset + nbytes.
        ASSERT_LE(tensor.offset, bundle.tensor_file_size()) << "iteration " << iteration;
        ASSERT_LE(tensor.nbytes, bundle.tensor_file_size() - tensor.offset) << "iteration " << iteration;
        // Every byte is read, so in the sanitizer build a pointer past the mapped file shows up as
        // an error.
        const auto* bytes = reinterpret_cast<const unsigned char*>(bundle.tensor_data(tensor.name));
        for (std::uint64_t i = 0; i < tensor.nbytes; ++i) sum += bytes[i];
      }
      for (const auto& artifact : bundle.artifacts()) {
        EXPECT_EQ(artifact.path, "sub/pkg.bin") << "iteration " << iteration;
        EXPECT_EQ(artifact.file->size(), 7u);
      }
      EXPECT_LE(sum, 255u * bundle.tensor_file_size());
    } catch (const ModelBundleError&) {
      // The model's error: expected for most mutations.
    } catch (const std::exception& e) {
      ADD_FAILURE() << "iteration " << iteration << " threw " << describe(e) << "\nmanifest: "
                    << text.substr(0, 2000);
    }
  }
  // Some mutations keep the manifest valid (an unknown key, a reordered but equal member).
  EXPECT_GT(opened, 0);
  // At most 1499 of the 3000 manifests may open; more would mean mutations rarely break anything.
  EXPECT_LT(opened, kManifestMutations / 2);
}

TEST(HostileFiles, MutatedIndexesResolveInsideTheLanguageDirectoryOrFail) {
  ScratchDirectory scratch("fuzz_index");
  // The directory matches the "1.14.0" and "en" passed to resolve_bundle_path, which reads
  // index.json from it.
  const fs::path language_dir = scratch.path() / "1.14.0" / "en";
  Node base = Node::object();
  base["format"] = Node::string("corvane-model-index");
  base["format_version"] = Node::integer(1);
  base["resources_version"] = Node::string("1.14.0");
  base["language"] = Node::string("en");
  base["bundles"] = Node::array();
  // The entries are tokenize/default, pos/default, lemma/default and pos/fast. The fourth gets
  // "fast" because three entries exist when it is built, and it reuses the path "pos/default".
  for (const char* processor : {"tokenize", "pos", "lemma", "pos"}) {
    Node entry = Node::object();
    entry["processor"] = Node::string(processor);
    entry["package"] = Node::string(base["bundles"].elements.size() == 3 ? "fast" : "default");
    entry["path"] = Node::string(std::string(processor) + "/default");
    base["bundles"].elements.push_back(entry);
  }
  const std::string base_text = base.dump();
  const json::JsonValue base_value = json::parse_json(base_text);

  // kSeed + 1 gives this test a fixed sequence different from the manifest test.
  Mutator mutate(kSeed + 1);
  int resolved = 0;
  for (int iteration = 0; iteration < kIndexMutations; ++iteration) {
    const std::string text = mutate.mutate_document(base_text, base_value);
    testing::write_file(language_dir / "index.json", text);
    static const char* const kRequests[][2] = {
        {"pos", "default"}, {"pos", "fast"}, {"lemma", "default"}, {"tokenize", "default"}};
    const auto& request = kRequests[mutate.below(std::size(kRequests))];
    try {
      const fs::path path = resolve_bundle_path(scratch.path(), "1.14.0", "en", request[0], request[1]);
      ++resolved;
      // lexically_relative works on the path text alone. It returns an empty path when the two
      // can't be related, and a ".." component would mean the path escapes.
      const fs::path relative = path.lexically_relative(language_dir);
      ASSERT_FALSE(relative.empty()) << "iteration " << iteration << ": " << path;
      for (const auto& component : relative)
        ASSERT_NE(component, "..") << "iteration " << iteration << ": " << path;
      // The prefix check is a second test of containment, made on the plain strings.
      ASSERT_TRUE(path.string().starts_with(language_dir.string())) << path;
    } catch (const ModelBundleError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "iteration " << iteration << " threw " << describe(e) << "\nindex: "
                    << text.substr(0, 2000);
    }
  }
  // Unlike the manifest test there is no upper bound, since the index has fewer members whose
  // change breaks resolution.
  EXPECT_GT(resolved, 0);
}

}  // namespace
}  // namespace corvane
