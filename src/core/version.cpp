#include "core/version.h"

namespace corvane {

static_assert(!kVersion.empty());

}  // namespace corvane
