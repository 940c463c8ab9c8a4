#pragma once

// The parts of the test-only module _corvane_testing; each area registers its entry points
// from its own file.

#include <nanobind/nanobind.h>

namespace corvane::testing {

void init_unicode_testing(nanobind::module_& m);

}  // namespace corvane::testing
