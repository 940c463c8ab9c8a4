// The extension module _corvane. NB_MODULE gives CPython a multi-phase module definition whose
// execution step initialises the binding layer and then runs define_module.
#include <string>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/processor_table.h"
#include "core/version.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace corvane::python {

namespace {

// The built-in processor table as a new dict of new dicts, on every call.
nb::dict processor_specs() {
  nb::dict specs;
  for (const ProcessorSpec& spec : processor_spec_table()) {
    nb::dict row;
    row["requires"] = nb::cast(spec.requirements);
    row["provides"] = nb::cast(spec.provides);
    row["module"] = nb::cast(spec.module);
    // Native inference exists for every kind of the table, whether or not a model is loaded.
    row["implemented"] = nb::cast(true);
    specs[nb::cast(spec.name)] = row;
  }
  return specs;
}

}  // namespace

void define_module(nb::module_& m) {
  m.attr("__doc__") = "Native components of Corvane.";
  m.attr("__version__") = std::string(kVersion);
  m.attr("free_threaded_build") = false;
  init_exceptions(m);
  init_models(m);  // the model classes (bundles and plans), before the subword classes
  init_subword(m);
  init_transformer(m);
  init_trees_and_coref(m);
  init_documents(m);
  init_tokens_words_spans(m);
  init_sequences(m);
  init_processors(m);
  init_pipeline(m);

  m.def("processor_specs", &processor_specs);
  m.def("native_version", [] { return std::string(kVersion); });
}

}  // namespace corvane::python

NB_MODULE(_corvane, m) { corvane::python::define_module(m); }
