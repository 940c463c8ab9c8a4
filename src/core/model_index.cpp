#include "core/model_index.h"

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/model_bundle.h"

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

bool identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

fs::path find_bundle(const fs::path& language_dir, std::string_view resources_version,
                     std::string_view language, std::string_view processor,
                     std::string_view package) {
  const JsonValue index = json::parse_json_file(language_dir / "index.json");
  const auto identity = [&index](std::string_view key) -> const std::string& {
    return as_string(&member(&index, key, "index"), "");
  };
  if (identity("format") != kIndexFormat ||
      as_integer(&member(&index, "format_version", "index"), "") != 1)
    throw ModelBundleError("unsupported model index format");
  if (identity("resources_version") != resources_version || identity("language") != language)
    throw ModelBundleError("model index identity does not match requested model");

  std::vector<fs::path> matches;
  for (const JsonValue& entry : as_array(&member(&index, "bundles", "index"), "index.bundles")) {
    if (as_string(&member(&entry, "processor", kEntryContext), "") != processor) continue;
    const std::string& entry_package = as_string(&member(&entry, "package", kEntryContext), "");
    if (package != "default" && entry_package != package) continue;
    matches.push_back(language_dir / read_bundle_relative_path(&member(&entry, "path", kEntryContext),
                                                               "index.bundles[].path"));
  }
  const std::string processor_text(processor);
  if (matches.empty())
    throw ModelBundleError("no converted bundle for " + std::string(language) + "/" + processor_text +
                           "/" + std::string(package));
  if (matches.size() > 1 && package == "default")
    throw ModelBundleError("package 'default' is ambiguous for converted processor '" +
                           processor_text + "'");
  if (matches.size() > 1)
    throw ModelBundleError("package '" + std::string(package) +
                           "' is listed more than once for converted processor '" + processor_text +
                           "'");
  return matches.front();
}

}  // namespace

void validate_model_identifier(std::string_view value, std::string_view what) {
  bool valid = !value.empty() && value != "." && value != "..";
  for (const char c : value) valid = valid && identifier_byte(c);
  if (!valid) throw ModelBundleError("invalid " + std::string(what) + ": " + std::string(value));
}

fs::path resolve_bundle_path(const fs::path& model_dir, std::string_view resources_version,
                             std::string_view language, std::string_view processor,
                             std::string_view package) {
  validate_model_identifier(resources_version, "resources version");
  validate_model_identifier(language, "language");
  validate_model_identifier(processor, "processor");
  validate_model_identifier(package, "package");
  // An empty path names no directory; the filesystem's own complaint about it would not say so.
  if (model_dir.empty()) throw ModelBundleError("the model directory path is empty");
  const fs::path language_dir = fs::absolute(model_dir) / resources_version / language;
  try {
    return find_bundle(language_dir, resources_version, language, processor, package);
  } catch (const json::JsonError& error) {
    throw ModelBundleError(error.what());
  }
}

}  // namespace corvane
