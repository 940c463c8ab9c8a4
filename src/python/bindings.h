#pragma once

// Shared by every binding file of the module. The conversion rules come first so that they apply
// to every binding.
#include "python/conversions.h"

#include <nanobind/nanobind.h>

namespace corvane::python {

// The module body: creates every attribute of _corvane in its fixed order.
void define_module(nanobind::module_& m);

// One registration function per binding area, called by define_module in attribute order.
void init_exceptions(nanobind::module_& m);
// Model bundles and the plans Python constructs directly (TensorDescriptor, ModelBundle,
// CharLMPlan, ...).
void init_models(nanobind::module_& m);
void init_subword(nanobind::module_& m);  // WordPieceEncoding and the subword tokenizers

}  // namespace corvane::python
