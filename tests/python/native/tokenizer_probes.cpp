// Probes for the tokenizer's text pieces: pattern matches and unit masks, so that the tests can
// hold them against Python's own regular-expression engine.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "models/text/text_units.h"
#include "models/text/tokenizer_patterns.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

TokenizerPattern pattern_named(const std::string& name) {
  if (name == "labeled_field") return TokenizerPattern::labeled_field;
  if (name == "phone_id") return TokenizerPattern::phone_id;
  if (name == "date_pattern") return TokenizerPattern::date_pattern;
  if (name == "currency") return TokenizerPattern::currency;
  if (name == "email_url") return TokenizerPattern::email_url;
  throw std::invalid_argument("no tokenizer pattern named " + name);
}

std::vector<std::pair<std::size_t, std::size_t>> matches(const std::string& name,
                                                         nb::bytes text) {
  const std::string_view view(text.c_str(), text.size());
  const TokenizerPattern pattern = pattern_named(name);
  nb::gil_scoped_release release;
  return pattern_matches(pattern, view);
}

// The mask of `name` over the units of a text that holds one paragraph.
std::vector<float> unit_mask(const std::string& name, const std::string& text) {
  const auto paragraphs = split_paragraphs(text, false);
  if (paragraphs.size() != 1) throw std::invalid_argument("expected one paragraph");
  std::vector<float> mask(paragraphs[0].size(), 0.0f);
  regex_unit_mask(paragraph_text(paragraphs[0]), pattern_named(name), mask);
  return mask;
}

// The e-mail and URL pass over one paragraph's labels.
std::vector<std::int64_t> email_url_labels(const std::string& text,
                                           std::vector<std::int64_t> labels) {
  const auto paragraphs = split_paragraphs(text, false);
  if (paragraphs.size() != 1 || paragraphs[0].size() != labels.size())
    throw std::invalid_argument("expected one paragraph with one label per unit");
  apply_email_url_spans(paragraphs[0], labels);
  return labels;
}

}  // namespace

void init_tokenizer_probes(nb::module_& m) {
  m.def("tokenizer_pattern_matches", &matches, nb::arg("pattern"), nb::arg("text"));
  m.def("tokenizer_unit_mask", &unit_mask, nb::arg("pattern"), nb::arg("text"));
  m.def("tokenizer_email_url_labels", &email_url_labels, nb::arg("text"), nb::arg("labels"));
}

}  // namespace corvane::testing
