/*
 * Tests resolve_bundle_path, which reads index.json under <model dir>/<resources
 * version>/<language> and returns the directory of the bundle for one processor and package.
 * index_document builds a valid index as a Node. Each test edits that index, writes it into a
 * scratch directory and calls the lookup through resolve_or_error, which turns a ModelBundleError
 * into "error: " plus its message so every outcome compares as a string; notes_of_failure returns
 * the error's notes instead. The tests cover the order of identifier checks, which run before the
 * model directory is touched, then resolution, ambiguous and missing packages, and the rules on
 * the index's shape and identity.
 */
#include "core/model_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "bundle_test_support.h"
#include "core/errors.h"

namespace corvane {
namespace {

using testing::Node;
using testing::ScratchDirectory;
namespace fs = std::filesystem;

using Entry = std::tuple<std::string, std::string, std::string>;

// Writes resources version 1.14.0, which matches Request's default, so only a case's own edit can
// make the index fail. Each tuple becomes one bundles entry, in the given order: {"pos", "fast",
// "pos"} gives bundles[0] with processor pos, package fast and path pos.
Node index_document(std::string_view language, const std::vector<Entry>& entries) {
  Node index = Node::object();
  index["format"] = Node::string("corvane-model-index");
  index["format_version"] = Node::integer(1);
  index["resources_version"] = Node::string("1.14.0");
  index["language"] = Node::string(language);
  index["bundles"] = Node::array();
  for (const auto& [processor, package, path] : entries) {
    Node entry = Node::object();
    entry["processor"] = Node::string(processor);
    entry["package"] = Node::string(package);
    entry["path"] = Node::string(path);
    index["bundles"].elements.push_back(entry);
  }
  return index;
}

// Each field defaults to a value the index from index_document accepts, so a designated
// initializer such as {.package = "fast/x"} changes exactly one field of an otherwise valid
// request.
struct Request {
  std::string resources_version = "1.14.0";
  std::string language = "en";
  std::string processor = "pos";
  std::string package = "default";
};

// Only ModelBundleError is caught, so any other exception escapes and fails the test rather than
// being compared.
std::string resolve_or_error(const fs::path& model_dir, const Request& r) {
  try {
    return resolve_bundle_path(model_dir, r.resources_version, r.language, r.processor, r.package)
        .string();
  } catch (const ModelBundleError& e) {
    return std::string("error: ") + e.what();
  }
}

// The notes of the error that the lookup throws: what it knows beyond the message.
std::vector<std::string> notes_of_failure(const fs::path& model_dir, const Request& r) {
  try {
    resolve_bundle_path(model_dir, r.resources_version, r.language, r.processor, r.package);
  } catch (const ModelBundleError& e) {
    return e.notes();
  }
  // A lookup that succeeds returns this marker, which no expected list of notes contains, so the
  // test reports a mismatch instead of passing on an empty list.
  return {"(resolved)"};
}

// Where two fields are bad the expected message names the one checked first: resources version
// before language, and language before package.
TEST(ModelIndex, IdentifiersAreCheckedInOrder) {
  struct Case {
    Request request;
    std::string message;
  };
  const Case cases[] = {
      {{.package = "fast/x"}, "invalid package: fast/x"},
      {{.language = ""}, "invalid language: "},
      {{.language = "."}, "invalid language: ."},
      {{.language = ".."}, "invalid language: .."},
      {{.processor = "p os"}, "invalid processor: p os"},
      {{.processor = "pos\xC3\xA9"}, "invalid processor: pos\xC3\xA9"},
      {{.resources_version = "1.14.0/../x", .language = ""}, "invalid resources version: 1.14.0/../x"},
      {{.language = "e\\n", .package = ""}, "invalid language: e\\n"},
  };
  // The same message comes both for a missing directory and for an empty path, so identifiers are
  // checked before the model directory is looked at.
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_or_error("/nonexistent", c.request), "error: " + c.message);
    EXPECT_EQ(resolve_or_error("", c.request), "error: " + c.message);
  }
  // Then the model directory: an empty path names none (rather than the current directory).
  EXPECT_EQ(resolve_or_error("", {}), "error: the model directory path is empty");
  // '.' and '..' fail as languages above, yet '...' and 'x..y' pass as packages, as do mixed-case
  // letters, digits, '-', '_' and '.'.
  for (const char* valid : {"A-z_0.9", "...", "x..y"})
    EXPECT_NO_THROW(validate_model_identifier(valid, "package")) << valid;
}

TEST(ModelIndex, ResolvesProcessorAndPackage) {
  ScratchDirectory scratch("index_resolve");
  const fs::path language_dir = scratch.path() / "1.14.0" / "en";
  // pos is listed twice, as 'default' and 'combined', while lemma has the single package
  // 'combined'.
  Node index = index_document("en", {{"pos", "default", "a"},
                                     {"ner", "x", "ner"},
                                     {"pos", "combined", "sub/b/"},
                                     {"lemma", "combined", "./lemma"}});
  // Entries for other processors are skipped without reading their other keys.
  index["bundles"][1]["path"] = Node::integer(7);
  index["bundles"][1].erase("package");
  testing::write_file(language_dir / "index.json", index.dump());

  // The index path is joined to the language directory as written, keeping the trailing slash of
  // 'sub/b/' and the './' of './lemma'.
  EXPECT_EQ(resolve_or_error(scratch.path(), {.package = "combined"}), (language_dir / "sub/b/").string());
  // lemma lists only 'combined', so the default request 'default' picks it; with pos's two
  // packages the same request is ambiguous, even though one of them is named 'default'.
  EXPECT_EQ(resolve_or_error(scratch.path(), {.processor = "lemma"}), (language_dir / "./lemma").string());
  EXPECT_EQ(resolve_or_error(scratch.path(), {}),
            "error: package 'default' is ambiguous for converted processor 'pos'");
  EXPECT_EQ(resolve_or_error(scratch.path(), {.package = "other"}), "error: no converted bundle for en/pos/other");
  EXPECT_EQ(resolve_or_error(scratch.path(), {.processor = "depparse"}),
            "error: no converted bundle for en/depparse/default");

  // A choice that finds no single bundle carries what the index lists for the processor.
  const auto listed_for = [&](const Request& r) -> std::vector<std::string> {
    try {
      resolve_bundle_path(scratch.path(), r.resources_version, r.language, r.processor, r.package);
    } catch (const PackageChoiceError& e) {
      std::vector<std::string> seen = {e.processor()};
      seen.insert(seen.end(), e.listed().begin(), e.listed().end());
      return seen;
    }
    return {"(no choice error)"};
  };
  EXPECT_EQ(listed_for({}), (std::vector<std::string>{"pos", "default", "combined"}));
  EXPECT_EQ(listed_for({.package = "other"}), (std::vector<std::string>{"pos", "default", "combined"}));
  // depparse is absent from the index, so only the processor is returned and the list of packages
  // is empty.
  EXPECT_EQ(listed_for({.processor = "depparse"}), (std::vector<std::string>{"depparse"}));

  // A relative model directory is made absolute.
  const fs::path previous = fs::current_path();
  // filename() is the scratch directory's last component, which becomes relative to the current
  // directory set here.
  fs::current_path(scratch.path().parent_path());
  const std::string relative =
      resolve_or_error(scratch.path().filename(), {.processor = "lemma", .package = "combined"});
  // The previous working directory is restored right after the call so later tests do not run from
  // the scratch directory's parent.
  fs::current_path(previous);
  EXPECT_EQ(relative, (language_dir / "./lemma").string());
}

// One edit of the base index, with the message that lookup must then fail with; request and notes
// default to empty.
struct IndexCase {
  const char* name;
  std::function<void(Node&)> edit;
  std::string message;
  Request request = {};
  // When given, the error's notes: the value's whole JSON path where the message names less, and
  // the index (the one of the case's model directory).
  std::vector<std::string> notes = {};
};

TEST(ModelIndex, MalformedOrForeignIndexesFail) {
  // set replaces a key at the top level and entry replaces a key of bundles[0]. add_pos appends a
  // copy of bundles[0] under a new package, so pos ends up with two packages.
  const auto set = [](std::string key, Node value) { return [key, value](Node& i) { i[key] = value; }; };
  const auto entry = [](std::string key, Node value) {
    return [key, value](Node& i) { i["bundles"][0][key] = value; };
  };
  const auto add_pos = [](std::string package) {
    return [package](Node& i) {
      Node added = i["bundles"][0];
      added["package"] = Node::string(package);
      i["bundles"].elements.push_back(added);
    };
  };
  // The message gives the JSON path without element numbers, such as 'index.bundles[]', and the
  // notes then give it in full: an integer appended after the one entry is at 'index.bundles[1]'.
  const IndexCase cases[] = {
      {"format", set("format", Node::string("corvane-model-bundle")), "unsupported model index format"},
      {"version", set("format_version", Node::integer(2)), "unsupported model index format"},
      {"format type", set("format", Node::integer(2)), "expected JSON string", {},
       {"JSON path: index.format", "model index"}},
      {"version type", set("format_version", Node::string("1")), "expected JSON integer"},
      {"resources version", set("resources_version", Node::string("1.13.0")),
       "model index identity does not match requested model"},
      {"language", set("language", Node::string("de")), "model index identity does not match requested model"},
      {"language missing", [](Node& i) { i.erase("language"); }, "missing JSON key 'language' at index"},
      {"bundles missing", [](Node& i) { i.erase("bundles"); }, "missing JSON key 'bundles' at index"},
      {"bundles type", set("bundles", Node::object()), "expected JSON array at index.bundles"},
      {"entry type", [](Node& i) { i["bundles"].elements.push_back(Node::integer(1)); },
       "expected JSON object at index.bundles[]", {}, {"JSON path: index.bundles[1]", "model index"}},
      {"processor missing", [](Node& i) { i["bundles"][0].erase("processor"); },
       "missing JSON key 'processor' at index.bundles[]"},
      {"package type", entry("package", Node::integer(3)), "expected JSON string", {},
       {"JSON path: index.bundles[0].package", "model index"}},
      {"path type", entry("path", Node()), "expected JSON string at index.bundles[].path", {},
       {"JSON path: index.bundles[0].path", "model index"}},
      {"path traversal", entry("path", Node::string("../en/pos")),
       "bundle path may not traverse parents at index.bundles[].path"},
      {"path absolute", entry("path", Node::string("/models/pos")),
       "bundle path must be non-empty and relative at index.bundles[].path"},
      {"listed twice", [](Node& i) { i["bundles"].elements.push_back(i["bundles"][0]); },
       "package 'fast' is listed more than once for converted processor 'pos'", {.package = "fast"}},
      {"a default choice among two", add_pos("slow"),
       "package 'default' is ambiguous for converted processor 'pos'", {},
       {"packages for 'pos' in the index: 'fast', 'slow'", "model index"}},
      {"a default choice among one named 'default'", add_pos("default"),
       "package 'default' is ambiguous for converted processor 'pos'", {},
       {"packages for 'pos' in the index: 'fast', 'default'; the one named 'default' cannot be "
        "chosen by that name, which asks for a processor's only package",
        "model index"}},
      // Choosing 'fast' would fail too: the index is damaged.
      {"a default choice among one listed twice", add_pos("fast"),
       "package 'default' is ambiguous for converted processor 'pos'", {},
       {"packages for 'pos' in the index: 'fast', 'fast'; the index lists 'fast' more than once "
        "(a damaged index)",
        "model index"}},
      {"a package name that does not print", add_pos("a\nb\x1b"),
       "no converted bundle for en/pos/other", {.package = "other"},
       {"packages for 'pos' in the index: 'fast', 'a\\nb\\x1b'", "model index"}},
      {"not an object", [](Node& i) { i = Node::array(); }, "expected JSON object at index"},
      {"syntax", [](Node& i) { i = Node::raw("{\"format\" 1}"); }, "expected ':' at JSON byte 10", {},
       {"model index"}},
  };
  // Each case gets its own model directory, named after it, so one case's index file cannot be
  // read by another.
  ScratchDirectory scratch("index_rules");
  for (const IndexCase& c : cases) {
    const fs::path model_dir = scratch.path() / c.name;
    // With the default request 'default', this single pos entry named 'fast' resolves, so each
    // failure comes from the case's edit.
    Node index = index_document("en", {{"pos", "fast", "pos"}});
    c.edit(index);
    testing::write_file(model_dir / "1.14.0" / "en" / "index.json", index.dump());
    EXPECT_EQ(resolve_or_error(model_dir, c.request), "error: " + c.message) << c.name;
    if (c.notes.empty()) continue;
    std::vector<std::string> notes = c.notes;
    // The last note in a case stands for the index file; the expected note is 'model index: ' plus
    // that file's full path, which is known only once the scratch directory exists.
    notes.back() = "model index: " + (model_dir / "1.14.0" / "en" / "index.json").string();
    EXPECT_EQ(notes_of_failure(model_dir, c.request), notes) << c.name;
  }
  // A directory with no index fails when the file is opened, and the message names the full path
  // built from the directory, version and language.
  EXPECT_EQ(resolve_or_error(scratch.path() / "none", {}),
            "error: cannot open JSON file: " + (scratch.path() / "none/1.14.0/en/index.json").string());
}

}  // namespace
}  // namespace corvane
