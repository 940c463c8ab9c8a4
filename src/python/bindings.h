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
// CorefPrediction and CorefPlan, registered among the model classes by init_models.
void init_coref(nanobind::module_& m);
void init_subword(nanobind::module_& m);  // WordPieceEncoding and the subword tokenizers
void init_transformer(nanobind::module_& m);  // TransformerEncoder
// ConstituencyTree, CorefMention, CorefChain, CorefAttachment.
void init_trees_and_coref(nanobind::module_& m);
// Document and Sentence.
void init_documents(nanobind::module_& m);
// Token, Word and Span.
void init_tokens_words_spans(nanobind::module_& m);
// The five sequence views, each after its iterator class.
void init_sequences(nanobind::module_& m);
// Processor and its eleven classes.
void init_processors(nanobind::module_& m);
// Pipeline.
void init_pipeline(nanobind::module_& m);

}  // namespace corvane::python
