#pragma once

#include <string>

namespace corvane {

// The release of the libtorch the models run on, as "major.minor.patch" (what a transformer
// encoder reports as its runtime version).
std::string libtorch_version();

}  // namespace corvane
