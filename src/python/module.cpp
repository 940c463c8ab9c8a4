// The extension module _corvane. NB_MODULE gives CPython a multi-phase module definition whose
// execution step initialises the binding layer and then runs define_module.
#include <string>

#include <nanobind/stl/string.h>

#include "core/version.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace corvane::python {

void define_module(nb::module_& m) {
  m.attr("__doc__") = "Native components of Corvane.";
  m.attr("__version__") = std::string(kVersion);
  m.attr("free_threaded_build") = false;
  init_exceptions(m);
  init_models(m);
  init_subword(m);

  m.def("native_version", [] { return std::string(kVersion); });
}

}  // namespace corvane::python

NB_MODULE(_corvane, m) { corvane::python::define_module(m); }
