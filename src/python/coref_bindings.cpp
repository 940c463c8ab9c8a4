// CorefPrediction and CorefPlan: the coreference model that Python constructs directly, and
// its result. Loading and properties keep the interpreter lock; resolve converts its
// arguments, releases the lock for the model and converts the prediction after taking it back.
// The prediction's lists are copied into new Python lists on every read.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/model_bundle.h"
#include "models/analysis/coref_plan.h"
#include "python/bindings.h"
#include "python/processing_calls.h"

namespace nb = nanobind;

namespace corvane::python {

void init_coref(nb::module_& m) {
  nb::class_<CorefPrediction>(m, "CorefPrediction")
      .def_prop_ro("word_clusters", [](const CorefPrediction& p) { return p.word_clusters; })
      .def_prop_ro("span_clusters", [](const CorefPrediction& p) { return p.span_clusters; })
      .def_prop_ro("zero_words", [](const CorefPrediction& p) { return p.zero_words; });

  nb::class_<CorefPlan>(m, "CorefPlan")
      .def(nb::init<std::filesystem::path, bool>(), nb::arg("bundle_path"),
           nb::arg("verify_checksums") = false)
      .def("resolve", &CorefPlan::resolve, nb::arg("words"), nb::arg("sentence_ids"),
           nb::arg("speakers") = std::vector<std::string>(), ReleasesLock())
      .def_prop_ro(
          "bundle", [](const CorefPlan& plan) -> const ModelBundle& { return plan.bundle(); },
          nb::rv_policy::reference_internal)
      .def_prop_ro("predicts_singletons", &CorefPlan::predicts_singletons)
      .def_prop_ro("predicts_zero_anaphora", &CorefPlan::predicts_zero_anaphora);
}

}  // namespace corvane::python
