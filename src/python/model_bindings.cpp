// Direct Python access to model bundles and to the plans that Python constructs without a
// processor. Construction and properties keep the interpreter lock; inference releases it
// between the conversion of its arguments and the conversion of its result.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/model_bundle.h"
#include "models/shared/char_lm_plan.h"
#include "models/text/morphseg_plan.h"
#include "python/bindings.h"
#include "python/processing_calls.h"

namespace nb = nanobind;

namespace corvane::python {

namespace {

// TensorDescriptor is exposed as read-only properties only; each lambda returns its field by
// value, so reading a property gives Python a converted copy, and nothing written from Python
// reaches the descriptor the bundle holds.
void init_tensor_descriptor(nb::module_& m) {
  nb::class_<TensorDescriptor>(m, "TensorDescriptor")
      .def_prop_ro("name", [](const TensorDescriptor& d) { return d.name; })
      .def_prop_ro("dtype", [](const TensorDescriptor& d) { return d.dtype; })
      .def_prop_ro("shape",
                   [](const TensorDescriptor& d) {
                     // shape is copied element by element into a vector of int64 before
                     // conversion, so Python always receives a list of ints whatever container the
                     // descriptor stores it in.
                     return std::vector<std::int64_t>(d.shape.begin(), d.shape.end());
                   })
      .def_prop_ro("offset", [](const TensorDescriptor& d) { return d.offset; })
      .def_prop_ro("nbytes", [](const TensorDescriptor& d) { return d.nbytes; })
      .def_prop_ro("sha256", [](const TensorDescriptor& d) { return d.sha256; });
}

// Unlike the plans and processors, whose verify_checksums defaults to false, a ModelBundle opened
// directly from Python verifies checksums unless the caller passes False.
void init_model_bundle(nb::module_& m) {
  nb::class_<ModelBundle>(m, "ModelBundle")
      .def(nb::init<std::filesystem::path, bool>(), nb::arg("path"),
           nb::arg("verify_checksums") = true)
      .def_prop_ro("path", [](const ModelBundle& b) { return b.path(); })
      .def_prop_ro("language", [](const ModelBundle& b) { return b.language(); })
      .def_prop_ro("processor", [](const ModelBundle& b) { return b.processor(); })
      .def_prop_ro("package", [](const ModelBundle& b) { return b.package(); })
      .def_prop_ro("kestro_version", [](const ModelBundle& b) { return b.kestro_version(); })
      .def_prop_ro("resources_version",
                   [](const ModelBundle& b) { return b.resources_version(); })
      .def_prop_ro("checksums_verified", [](const ModelBundle& b) { return b.checksums_verified(); })
      .def_prop_ro("tensor_file_size", [](const ModelBundle& b) { return b.tensor_file_size(); })
      .def_prop_ro("tensor_names", [](const ModelBundle& b) { return b.tensor_names(); })
      // Positional only; the descriptor is the bundle's own and keeps the bundle alive.
      .def(
          "tensor",
          [](const ModelBundle& b, const std::string& name) -> const TensorDescriptor& {
            // The explicit const-reference return type keeps the lambda from returning a copy;
            // only a reference lets reference_internal tie the returned descriptor's lifetime to
            // the bundle object.
            return b.tensor(name);
          },
          nb::rv_policy::reference_internal);
}

// encode runs under ReleasesLock: the words argument is converted to a native value while the lock
// is still held, and the returned encoding is converted only after the lock is taken back.
void init_charlm_plan(nb::module_& m) {
  nb::class_<CharLMPlan>(m, "CharLMPlan")
      .def(nb::init<std::filesystem::path, bool>(), nb::arg("bundle_path"),
           nb::arg("verify_checksums") = false)
      .def("encode", &CharLMPlan::encode, nb::arg("words"), ReleasesLock())
      .def_prop_ro(
          "bundle", [](const CharLMPlan& plan) -> const ModelBundle& { return plan.bundle(); },
          nb::rv_policy::reference_internal)
      .def_prop_ro("is_forward", &CharLMPlan::is_forward)
      .def_prop_ro("hidden_size", &CharLMPlan::hidden_size);
}

// Both segment and segment_many release the lock for the native call; bundle, like CharLMPlan's,
// returns the plan's own ModelBundle by reference, so the Python bundle object keeps the plan
// alive.
void init_morphseg_plan(nb::module_& m) {
  nb::class_<MorphSegPlan>(m, "MorphSegPlan")
      .def(nb::init<std::filesystem::path, bool>(), nb::arg("bundle_path"),
           nb::arg("verify_checksums") = false)
      .def("segment", &MorphSegPlan::segment, nb::arg("word"), ReleasesLock())
      .def("segment_many", &MorphSegPlan::segment_many, nb::arg("words"), ReleasesLock())
      .def_prop_ro(
          "bundle", [](const MorphSegPlan& plan) -> const ModelBundle& { return plan.bundle(); },
          nb::rv_policy::reference_internal);
}

}  // namespace

// Registers the descriptor, bundle and plan classes in this order; a call that returns one of
// these types needs its class registered by the time it runs.
void init_models(nb::module_& m) {
  init_tensor_descriptor(m);
  init_model_bundle(m);
  init_charlm_plan(m);
  init_coref(m);
  init_morphseg_plan(m);
}

}  // namespace corvane::python
