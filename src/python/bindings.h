#pragma once

#include <nanobind/nanobind.h>

namespace corvane::python {

// The module body: creates every attribute of _corvane in its fixed order.
void define_module(nanobind::module_& m);

}  // namespace corvane::python
