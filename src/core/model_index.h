#pragma once

// Locating a bundle in a model directory: model_dir/<resources_version>/<language>/index.json
// lists one bundle per processor and package, at a path relative to that language directory.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace corvane {

// The lookup found no single bundle for the processor under the package name asked for: none, or
// more than one for "default". Besides its message and notes it carries what the index lists for
// the processor, so that a caller who knows how the name came to be asked for (a pipeline's
// `package` argument) can say which call would load it.
class PackageChoiceError : public ModelBundleError {
 public:
  PackageChoiceError(const std::string& message, std::string processor,
                     std::vector<std::string> listed);

  const std::string& processor() const noexcept { return choice_->processor; }
  // The packages of the index's entries for the processor, in index order.
  const std::vector<std::string>& listed() const noexcept { return choice_->listed; }

 private:
  struct Choice {
    std::string processor;
    std::vector<std::string> listed;
  };
  // Shared, so that copying the error never throws.
  std::shared_ptr<const Choice> choice_;
};

// The absolute path of the bundle directory for the request (not checked to exist). Throws
// ModelBundleError for an empty model directory path, invalid identifiers, a missing or
// malformed index, an index for another model, and when more than one entry matches a package
// other than "default"; when no entry, or more than one for "default", matches, it throws
// PackageChoiceError. The package "default" matches an entry of any package for the processor.
std::filesystem::path resolve_bundle_path(const std::filesystem::path& model_dir,
                                          std::string_view resources_version,
                                          std::string_view language, std::string_view processor,
                                          std::string_view package);

// Identifiers become directory names: non-empty, not "." or "..", and only ASCII letters,
// digits, '.', '_' and '-'.
bool is_model_identifier(std::string_view value);
// Throws ModelBundleError "invalid <what>: <value>" unless `value` is an identifier.
void validate_model_identifier(std::string_view value, std::string_view what);

}  // namespace corvane
