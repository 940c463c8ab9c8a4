#pragma once

// Locating a bundle in a model directory: model_dir/<resources_version>/<language>/index.json
// lists one bundle per processor and package, at a path relative to that language directory.

#include <filesystem>
#include <string_view>

namespace corvane {

// The absolute path of the bundle directory for the request (not checked to exist). Throws
// ModelBundleError for an empty model directory path, invalid identifiers, a missing or
// malformed index, an index for another model, and when no entry or more than one entry
// matches; the package "default" matches an entry of any package for the processor.
std::filesystem::path resolve_bundle_path(const std::filesystem::path& model_dir,
                                          std::string_view resources_version,
                                          std::string_view language, std::string_view processor,
                                          std::string_view package);

// Identifiers become directory names: non-empty, not "." or "..", and only ASCII letters,
// digits, '.', '_' and '-'; otherwise ModelBundleError "invalid <what>: <value>".
void validate_model_identifier(std::string_view value, std::string_view what);

}  // namespace corvane
