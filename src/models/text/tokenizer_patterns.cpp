#include "models/text/tokenizer_patterns.h"

#include <array>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "core/errors.h"

namespace corvane {
namespace {

// The patterns in RE2 syntax. They are the tokenizer's patterns as a backtracking engine reads
// them, with two exact rewrites that keep every match:
// - \s is spelled out as the ASCII whitespace class of a byte-string engine, [\t\n\v\f\r ]
//   (RE2's own \s lacks \v);
// - RE2 has no lookahead, so in the two URL alternatives with a scheme,
//   "(?:www\.|(?!www))Y" becomes "(?:www\.Y|Y')" where Y' is Y restricted to texts that do not
//   start with "www", split by the first of its first three letters that is not a w. Each piece
//   keeps Y's quantifiers in the same greedy order and the pieces exclude each other on the
//   input, so the preferred match is the one the lookahead form prefers.
constexpr std::string_view kLabeledField =
    R"(\b[A-Z][a-zA-Z]*(?:[\t\n\x0b\f\r ][A-Z][a-zA-Z]*){0,2}[\t\n\x0b\f\r ]*:)";
constexpr std::string_view kPhoneId =
    R"((?:\([0-9]{3}\)[\t\n\x0b\f\r ]?[0-9]{3}-[0-9]{4})|(?:\b[0-9]{3}-[0-9]{3}-[0-9]{4}\b)|(?:\bx[0-9]{3,5}\b))";
constexpr std::string_view kDatePattern =
    R"((?:\b[0-9]{1,2}/[0-9]{1,2}/[0-9]{2,4}\b)|(?:\b(?:January|February|March|April|May|June|July|August|September|October|November|December)[\t\n\x0b\f\r ]+[0-9]{1,2},?[\t\n\x0b\f\r ]+[0-9]{4}\b))";
constexpr std::string_view kCurrency =
    R"(\$[\t\n\x0b\f\r ]?[0-9][0-9,]*(?:\.[0-9]+)?)";
constexpr std::string_view kEmailUrl =
    R"((?:(?:[a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*|"(?:[\x01-\x08\x0b\x0c\x0e-\x1f\x21\x23-\x5b\x5d-\x7f]|\\[\x01-\x09\x0b\x0c\x0e-\x7f])*")@(?:(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?|\[(?:(?:(?:2(?:5[0-5]|[0-4][0-9])|1[0-9][0-9]|[1-9]?[0-9]))\.){3}(?:(?:2(?:5[0-5]|[0-4][0-9])|1[0-9][0-9]|[1-9]?[0-9])|[a-z0-9-]*[a-z0-9]:(?:[\x01-\x08\x0b\x0c\x0e-\x1f\x21-\x5a\x53-\x7f]|\\[\x01-\x09\x0b\x0c\x0e-\x7f])+)\]))|(?:(?:https?:\/\/(?:www\.[a-zA-Z0-9][a-zA-Z0-9-]+[a-zA-Z0-9]\.[^\t\n\x0b\f\r "]{2,}|[a-vx-zA-Z0-9][a-zA-Z0-9-]+[a-zA-Z0-9]\.[^\t\n\x0b\f\r "]{2,}|w[a-vx-zA-Z0-9-][a-zA-Z0-9-]*[a-zA-Z0-9]\.[^\t\n\x0b\f\r "]{2,}|ww(?:[a-vx-zA-Z0-9-][a-zA-Z0-9-]*[a-zA-Z0-9]|[a-vx-zA-Z0-9])\.[^\t\n\x0b\f\r "]{2,})|www\.[a-zA-Z0-9][a-zA-Z0-9-]+[a-zA-Z0-9]\.[^\t\n\x0b\f\r "]{2,}|https?:\/\/(?:www\.[a-zA-Z0-9]+\.[^\t\n\x0b\f\r "]{2,}|[a-vx-zA-Z0-9][a-zA-Z0-9]*\.[^\t\n\x0b\f\r "]{2,}|w(?:[a-vx-zA-Z0-9][a-zA-Z0-9]*)?\.[^\t\n\x0b\f\r "]{2,}|ww(?:[a-vx-zA-Z0-9][a-zA-Z0-9]*)?\.[^\t\n\x0b\f\r "]{2,})|www\.[a-zA-Z0-9]+\.[^\t\n\x0b\f\r "]{2,})|[a-zA-Z0-9]+\.(?:gov|org|edu|net|com|co)(?:\.[^\t\n\x0b\f\r "]{2,})))";

std::unique_ptr<const re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);  // one byte, one character
  options.set_log_errors(false);
  // Room for the lazily built automata of the long address pattern, so that long texts stay
  // on the automaton and never fall back to the slower simulation.
  options.set_max_mem(64 << 20);
  auto compiled = std::make_unique<const re2::RE2>(
      re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!compiled->ok())
    throw TokenizerModelError("tokenizer pattern failed to compile: " + compiled->error());
  return compiled;
}

// The five compiled patterns, built once on first use and only read afterwards (RE2 objects are
// safe to share between threads).
const re2::RE2& compiled(TokenizerPattern pattern) {
  static const std::array<std::unique_ptr<const re2::RE2>, 5> patterns = {
      compile(kLabeledField), compile(kPhoneId), compile(kDatePattern), compile(kCurrency),
      compile(kEmailUrl)};
  return *patterns[static_cast<std::size_t>(pattern)];
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> pattern_matches(TokenizerPattern pattern,
                                                                 std::string_view text) {
  const re2::RE2& regex = compiled(pattern);
  const re2::StringPiece input(text.data(), text.size());
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  std::size_t position = 0;
  re2::StringPiece match;
  while (position <= text.size() &&
         regex.Match(input, position, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const std::size_t begin = static_cast<std::size_t>(match.data() - text.data());
    const std::size_t end = begin + match.size();
    matches.emplace_back(begin, end);
    // None of the patterns matches the empty text, but stepping on keeps the walk finite.
    position = end > begin ? end : end + 1;
  }
  return matches;
}

void regex_unit_mask(std::string_view text, TokenizerPattern pattern, std::span<float> mask) {
  const auto matches = pattern_matches(pattern, text);
  if (matches.empty()) return;
  // The unit of every byte (a continuation byte belongs to its lead byte's unit); the end of
  // the text maps to the unit count.
  std::vector<std::int32_t> unit_of_byte(text.size() + 1);
  std::int32_t unit = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++unit;
    unit_of_byte[i] = unit;
  }
  unit_of_byte[text.size()] = unit + 1;
  for (const auto& [begin, end] : matches) {
    for (std::int32_t u = unit_of_byte[begin]; u < unit_of_byte[end]; ++u)
      mask[static_cast<std::size_t>(u)] = 1.0f;
  }
}

std::vector<float> structural_feature_mask(std::string_view feature_name,
                                           const Paragraph& paragraph) {
  TokenizerPattern pattern;
  if (feature_name == "labeled_field") {
    pattern = TokenizerPattern::labeled_field;
  } else if (feature_name == "phone_id") {
    pattern = TokenizerPattern::phone_id;
  } else if (feature_name == "date_pattern") {
    pattern = TokenizerPattern::date_pattern;
  } else if (feature_name == "currency") {
    pattern = TokenizerPattern::currency;
  } else {
    throw TokenizerModelError("unsupported structural tokenizer feature: " +
                              std::string(feature_name));
  }
  std::vector<float> mask(paragraph.size(), 0.0f);
  regex_unit_mask(paragraph_text(paragraph), pattern, mask);
  return mask;
}

void apply_email_url_spans(const Paragraph& paragraph, std::span<std::int64_t> labels) {
  const std::string text = paragraph_text(paragraph);
  if (text.find_first_of("@.") == std::string::npos) return;
  std::vector<float> mask(paragraph.size(), 0.0f);
  regex_unit_mask(text, TokenizerPattern::email_url, mask);
  const std::size_t n = paragraph.size();
  for (std::size_t a = 0; a < n;) {
    if (mask[a] == 0.0f) {
      ++a;
      continue;
    }
    std::size_t b = a;
    while (b < n && mask[b] != 0.0f) ++b;
    for (std::size_t i = a; i + 1 < b; ++i) labels[i] = 0;
    if (labels[b - 1] == 0) labels[b - 1] = 1;
    a = b;
  }
}

}  // namespace corvane
