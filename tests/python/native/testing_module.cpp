// _corvane_testing: entry points that only the tests use, for native pieces that the public
// module does not expose. Each area registers itself through its init function (testing.h).
#include "testing.h"

NB_MODULE(_corvane_testing, m) {
  corvane::testing::init_aoti_probe(m);
  corvane::testing::init_bundle_testing(m);
  corvane::testing::init_char_model_probes(m);
  corvane::testing::init_constituency_plan_probe(m);
  corvane::testing::init_conversion_probes(m);
  corvane::testing::init_depparse_plan_probe(m);
  corvane::testing::init_document_testing(m);
  corvane::testing::init_langid_probe(m);
  corvane::testing::init_lstm_stack_probe(m);
  corvane::testing::init_ner_probe(m);
  corvane::testing::init_sentiment_probe(m);
  corvane::testing::init_pos_plan_probe(m);
  corvane::testing::init_tokenizer_plan_probe(m);
  corvane::testing::init_tokenizer_probes(m);
  corvane::testing::init_transformer_testing(m);
  corvane::testing::init_unicode_testing(m);
}
