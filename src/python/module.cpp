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
  // The model classes and the subword classes are registered here, in that order.
  init_trees_and_coref(m);
  init_documents(m);
  init_tokens_words_spans(m);
  init_sequences(m);

  m.def("native_version", [] { return std::string(kVersion); });
}

}  // namespace corvane::python

NB_MODULE(_corvane, m) { corvane::python::define_module(m); }
