#pragma once

// The test-only module _corvane_testing: each file of tests/python/native/ adds its entry points
// through one init function, called from testing_module.cpp.
#include "python/bindings.h"

namespace corvane::testing {

void init_aoti_probe(nanobind::module_& m);
void init_bundle_testing(nanobind::module_& m);
void init_char_model_probes(nanobind::module_& m);
void init_constituency_plan_probe(nanobind::module_& m);
void init_conversion_probes(nanobind::module_& m);
void init_depparse_plan_probe(nanobind::module_& m);
void init_document_testing(nanobind::module_& m);
void init_langid_probe(nanobind::module_& m);
void init_lstm_stack_probe(nanobind::module_& m);
void init_ner_probe(nanobind::module_& m);
void init_sentiment_probe(nanobind::module_& m);
void init_pos_plan_probe(nanobind::module_& m);
void init_tokenizer_plan_probe(nanobind::module_& m);
void init_tokenizer_probes(nanobind::module_& m);
void init_transformer_testing(nanobind::module_& m);
void init_unicode_testing(nanobind::module_& m);

}  // namespace corvane::testing
