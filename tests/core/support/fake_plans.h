#pragma once

// Small stand-ins for the eleven model plans, linked into the core tests in place of the real
// models (which need libtorch). Each fake opens its bundle for real, checks the bundle's
// processor kind, reads a few configuration flags from its assets and then answers by simple
// rules, recording every operation so that tests can see what reached which plan and in what
// order:
//   - langid: the language of a text is its first word; an empty text fails.
//   - tokenize: one sentence of whitespace-separated one-word tokens, in the bundle's language.
//   - lemma: a word's lemma is its lower-cased text; pos: every word's UPOS is "X"; depparse
//     fails with "POS must run before depparse" on a word without UPOS and XPOS.
//   - every document operation fails with the model's error when the text contains
//     "fail:<kind>" (for example "fail:mwt").

#include <string>
#include <vector>

namespace corvane::testing {

// "<kind>.<operation>(<argument>)" for every plan operation that ran, in order; loading is
// recorded as "<kind>.load(<bundle directory name>)". Lists of documents or texts appear as
// their texts joined by "|".
std::vector<std::string>& plan_calls();

struct FakePlanFaults {
  // identify_many answers one language fewer than it was asked for.
  bool langid_answers_one_short = false;
};
FakePlanFaults& fake_plan_faults();

// Clears the record and the faults.
void reset_fake_plans();

}  // namespace corvane::testing
