// Probes for the tokenizer's text pieces: paragraphs, pattern matches and unit masks, and
// documents built from given labels, so that the tests can hold them against independent
// implementations in Python (and the patterns against Python's own regular-expression engine).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "core/document.h"
#include "models/text/text_units.h"
#include "models/text/tokenizer_model.h"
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

// The paragraphs of a text as (code point, index) pairs per unit.
std::vector<std::vector<std::pair<std::uint32_t, std::int32_t>>> paragraphs(
    const std::string& text, bool skip_newline) {
  std::vector<std::vector<std::pair<std::uint32_t, std::int32_t>>> result;
  for (const Paragraph& paragraph : split_paragraphs(text, skip_newline)) {
    auto& units = result.emplace_back();
    for (const TextUnit& unit : paragraph) units.emplace_back(unit.code_point, unit.index);
  }
  return result;
}

// (text, start_char, end_char, token misc, word misc, spaces_before, spaces_after) of every token
// of a document built from the given labels, by sentence, and the document's language.
using BuiltToken = std::tuple<std::string, std::int32_t, std::int32_t, std::optional<std::string>,
                              std::optional<std::string>, std::string, std::string>;

std::pair<std::vector<std::vector<BuiltToken>>, std::optional<std::string>> build_document(
    const std::string& text, const std::vector<LabelVector>& labels, bool skip_newline,
    bool colon_semicolon_end_sentences, bool remove_spaces_in_tokens) {
  TokenBuildRules rules;
  rules.colon_semicolon_end_sentences = colon_semicolon_end_sentences;
  rules.remove_spaces_in_tokens = remove_spaces_in_tokens;
  rules.language = "xx";
  const Document source(text);
  const Document document =
      build_tokenized_document(source, split_paragraphs(text, skip_newline), labels, rules);
  std::vector<std::vector<BuiltToken>> rows;
  const SentenceSequence sentences = document.sentences();
  for (std::uint64_t s = 0; s < sentences.size(); ++s) {
    auto& tokens = rows.emplace_back();
    const TokenSequence sequence = sentences.at(static_cast<std::int64_t>(s)).tokens();
    for (std::uint64_t t = 0; t < sequence.size(); ++t) {
      const Token token = sequence.at(static_cast<std::int64_t>(t));
      const WordSequence words = token.words();
      if (words.size() != 1) throw std::logic_error("a tokenizer token holds one word");
      tokens.emplace_back(token.text(), token.start_char().value_or(-1),
                          token.end_char().value_or(-1), token.misc(), words.at(0).misc(),
                          token.spaces_before(), token.spaces_after());
    }
  }
  return {std::move(rows), document.lang()};
}

}  // namespace

void init_tokenizer_probes(nb::module_& m) {
  m.def("tokenizer_pattern_matches", &matches, nb::arg("pattern"), nb::arg("text"));
  m.def("tokenizer_unit_mask", &unit_mask, nb::arg("pattern"), nb::arg("text"));
  m.def("tokenizer_email_url_labels", &email_url_labels, nb::arg("text"), nb::arg("labels"));
  m.def("tokenizer_paragraphs", &paragraphs, nb::arg("text"), nb::arg("skip_newline"));
  m.def("tokenizer_build_document", &build_document, nb::arg("text"), nb::arg("labels"),
        nb::arg("skip_newline") = false, nb::arg("colon_semicolon_end_sentences") = false,
        nb::arg("remove_spaces_in_tokens") = false);
}

}  // namespace corvane::testing
