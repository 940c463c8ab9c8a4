/*
 * Resolves a processor and package request to a bundle directory by reading the language
 * directory's index.json. resolve_bundle_path checks every identifier before it becomes a path
 * component. find_bundle then parses the index, checks its format and identity, and scans the
 * bundles entries in order, collecting the processor's packages and the paths of the matching
 * entries. No match, or several under "default", becomes a PackageChoiceError carrying the listed
 * packages and a note from packages_note. JSON errors become ModelBundleError, and each error
 * leaving the lookup is handed to rethrow_with_note with the index path.
 */
#include "core/model_index.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/model_bundle.h"
#include "core/quoted_input.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json::as_array;
using json::as_integer;
using json::as_string;
using json::JsonValue;
using json::member;

constexpr std::string_view kIndexFormat = "corvane-model-index";
constexpr std::string_view kEntryContext = "index.bundles[]";

// Only ASCII bytes pass: a byte of a UTF-8 sequence falls outside every range, as do '/' and '\',
// so an identifier can never add a separator to a path.
bool identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}


// What the index holds for a processor. A package that stands more than once cannot be picked by
// its name: the index is damaged. Nor can one named "default" among others, since that name asks
// for the processor's only package. How to choose is for the caller to say, who knows how the
// package came to be asked for (PackageChoiceError).
std::string packages_note(std::string_view processor, const std::vector<std::string>& packages) {
  std::string note = "packages for '" + std::string(processor) + "' in the index:";
  if (packages.empty()) return note + " none";
  // Each repeated name is recorded once. For the list a, b, a, a, the name a is seen again at
  // indices 2 and 3 but is added to repeated only at 2.
  std::vector<std::string_view> repeated;
  for (std::size_t i = 0; i < packages.size(); ++i) {
    note += (i ? ", " : " ") + quoted_input(packages[i]);
    const auto before = packages.begin() + static_cast<std::ptrdiff_t>(i);
    const bool seen_before = std::find(packages.begin(), before, packages[i]) != before;
    if (seen_before && std::find(repeated.begin(), repeated.end(), packages[i]) == repeated.end())
      repeated.push_back(packages[i]);
  }
  // A duplicate marks the index as damaged, so this branch returns early and the 'default' remark
  // below is never added alongside it.
  if (!repeated.empty()) {
    note += "; the index lists ";
    for (std::size_t i = 0; i < repeated.size(); ++i)
      note += (i ? ", " : "") + quoted_input(repeated[i]);
    return note + " more than once (a damaged index)";
  }
  // With a single package, 'default' picks that package, so the remark applies only when two or
  // more are listed.
  if (packages.size() > 1 && std::find(packages.begin(), packages.end(), "default") != packages.end())
    note += "; the one named 'default' cannot be chosen by that name, which asks for a processor's "
            "only package";
  return note;
}

fs::path find_bundle(const fs::path& language_dir, std::string_view resources_version,
                     std::string_view language, std::string_view processor,
                     std::string_view package) {
  const JsonValue index = json::parse_json_file(language_dir / "index.json");
  // These lambdas return references into `index`, which lives until the function returns. at_path
  // tags a missing or mistyped value with its key's path, such as index.language.
  const auto identity = [&index](std::string_view key) -> const std::string& {
    const JsonValue& value = member(&index, key, "index");
    return json::at_path("index." + std::string(key),
                   [&]() -> const std::string& { return as_string(&value, ""); });
  };
  const auto format_version = [&index] {
    const JsonValue& value = member(&index, "format_version", "index");
    return json::at_path("index.format_version", [&] { return as_integer(&value, ""); });
  };
  if (identity("format") != kIndexFormat || format_version() != 1)
    throw ModelBundleError("unsupported model index format");
  if (identity("resources_version") != resources_version || identity("language") != language)
    throw ModelBundleError("model index identity does not match requested model");

  std::vector<fs::path> matches;
  // The packages of the entries for this processor, for the notes of a failed choice.
  std::vector<std::string> packages;
  const json::JsonArray& entries = as_array(&member(&index, "bundles", "index"), "index.bundles");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const JsonValue& entry = entries[i];
    const std::string entry_path = "index.bundles[" + std::to_string(i) + "]";
    const auto entry_string = [&](std::string_view key) -> const std::string& {
      const JsonValue& value =
          json::at_path(entry_path, [&]() -> const JsonValue& { return member(&entry, key, kEntryContext); });
      return json::at_path(entry_path + "." + std::string(key),
                     [&]() -> const std::string& { return as_string(&value, ""); });
    };
    // Every entry of the processor is added to packages, matching or not. A non-matching entry's
    // path is never read or checked.
    if (entry_string("processor") != processor) continue;
    const std::string& entry_package = entry_string("package");
    packages.push_back(entry_package);
    // 'default' matches every entry of the processor, so it yields one bundle only when the
    // processor has exactly one entry.
    if (package != "default" && entry_package != package) continue;
    const JsonValue& path =
        json::at_path(entry_path, [&]() -> const JsonValue& { return member(&entry, "path", kEntryContext); });
    // read_bundle_relative_path accepts only a non-empty relative path without '..' components, so
    // the joined path stays under language_dir.
    matches.push_back(language_dir / json::at_path(entry_path + ".path", [&] {
                        return read_bundle_relative_path(&path, "index.bundles[].path");
                      }));
  }
  const std::string processor_text(processor);
  const auto no_choice = [&](const std::string& message) {
    PackageChoiceError error(message, processor_text, packages);
    error.add_note(packages_note(processor, packages));
    return error;
  };
  if (matches.empty())
    throw no_choice("no converted bundle for " + std::string(language) + "/" + processor_text +
                    "/" + std::string(package));
  // For 'default' with two entries, say plain and tagged, both match, and the error carries both
  // names so that the caller can suggest one.
  if (matches.size() > 1 && package == "default")
    throw no_choice("package 'default' is ambiguous for converted processor '" + processor_text +
                    "'");
  // Several matches under an explicit name mean the index repeats that package. This is thrown as
  // a plain ModelBundleError, without the listed packages.
  if (matches.size() > 1)
    throw ModelBundleError("package '" + std::string(package) +
                           "' is listed more than once for converted processor '" + processor_text +
                           "'");
  return matches.front();
}

}  // namespace

PackageChoiceError::PackageChoiceError(const std::string& message, std::string processor,
                                       std::vector<std::string> listed)
    : ModelBundleError(message),
      choice_(std::make_shared<const Choice>(Choice{std::move(processor), std::move(listed)})) {}

bool is_model_identifier(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return false;
  return std::all_of(value.begin(), value.end(), identifier_byte);
}

void validate_model_identifier(std::string_view value, std::string_view what) {
  if (!is_model_identifier(value))
    throw ModelBundleError("invalid " + std::string(what) + ": " + std::string(value));
}

fs::path resolve_bundle_path(const fs::path& model_dir, std::string_view resources_version,
                             std::string_view language, std::string_view processor,
                             std::string_view package) {
  // The identifiers are checked before any path is built, since each one is joined in as a single
  // directory component.
  validate_model_identifier(resources_version, "resources version");
  validate_model_identifier(language, "language");
  validate_model_identifier(processor, "processor");
  validate_model_identifier(package, "package");
  // An empty path names no directory; the filesystem's own complaint about it would not say so.
  if (model_dir.empty()) throw ModelBundleError("the model directory path is empty");
  // fs::absolute runs outside the try blocks, so its filesystem_error reaches the caller without
  // the index note.
  const fs::path language_dir = fs::absolute(model_dir) / resources_version / language;
  try {
    // The inner handler turns a JsonError into a ModelBundleError. The outer one catches that and
    // every other error, PackageChoiceError included, and passes it to rethrow_with_note with the
    // index file's path.
    try {
      return find_bundle(language_dir, resources_version, language, processor, package);
    } catch (const json::JsonError& error) {
      throw_as<ModelBundleError>(error);
    }
  } catch (...) {
    rethrow_with_note("model index: " + (language_dir / "index.json").string());
  }
}

}  // namespace corvane
