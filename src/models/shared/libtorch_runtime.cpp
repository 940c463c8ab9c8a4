/*
 * Spells the release from libtorch's compile-time version macros, so it names the headers this
 * build used.
 */
#include "models/shared/libtorch_runtime.h"

#include <torch/headeronly/version.h>

namespace corvane {

std::string libtorch_version() {
  return std::to_string(TORCH_VERSION_MAJOR) + "." + std::to_string(TORCH_VERSION_MINOR) + "." +
         std::to_string(TORCH_VERSION_PATCH);
}

}  // namespace corvane
