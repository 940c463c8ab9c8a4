#pragma once

// How a pipeline gets its processors. The core knows processors only through their interface;
// whoever builds a pipeline hands it a factory that makes them (the engine's own makes the
// eleven processor classes over their models). The pipeline itself checks names, chooses
// between the two makers and checks requirements, so a factory only builds.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/processor.h"

namespace corvane {

struct ProcessorFactory {
  // The unloaded processor named `name`, a name of the built-in table.
  using MakeUnloaded = std::function<std::shared_ptr<Processor>(const std::string& name)>;
  // The processor named `name` loaded from the bundle directory `bundle_path`, verifying the
  // bundle's checksums when asked; `lang_subset` is for the language identifier. Loading
  // errors propagate unchanged.
  using MakeLoaded = std::function<std::shared_ptr<Processor>(
      const std::string& name, std::filesystem::path bundle_path, bool verify_checksums,
      std::vector<std::string> lang_subset)>;

  MakeUnloaded make_unloaded;
  MakeLoaded make_loaded;
};

}  // namespace corvane
