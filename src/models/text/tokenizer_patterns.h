#pragma once

// The tokenizer's regular expressions: four structural feature patterns and the e-mail and URL
// pattern. They are matched on the UTF-8 bytes of a paragraph text with ASCII classes (bytes of
// other characters match only negated classes), giving the leftmost, non-overlapping matches a
// backtracking engine gives, but in time linear in the text and without recursion.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "models/text/text_units.h"

namespace corvane {

enum class TokenizerPattern { labeled_field, phone_id, date_pattern, currency, email_url };

// The four structural feature names in the fixed order of their feature columns.
inline constexpr std::string_view kStructuralFeatureNames[] = {"labeled_field", "phone_id",
                                                               "date_pattern", "currency"};

// The successive non-overlapping matches of `pattern` in `text`, as byte ranges [begin, end).
std::vector<std::pair<std::size_t, std::size_t>> pattern_matches(TokenizerPattern pattern,
                                                                 std::string_view text);

// Sets to 1 the entries of `mask` (one per unit of the paragraph whose bytes are `text`) of the
// units that a match covers: from the unit of the match's first byte up to, not including, the
// unit of the byte just after it.
void regex_unit_mask(std::string_view text, TokenizerPattern pattern, std::span<float> mask);

// The mask of one structural feature over a paragraph; throws TokenizerModelError
// "unsupported structural tokenizer feature: <name>" for a name other than the four.
std::vector<float> structural_feature_mask(std::string_view feature_name,
                                           const Paragraph& paragraph);

// Makes every e-mail address and URL of the paragraph one token: inside a marked run every label
// becomes 0 and the run's last label becomes 1 unless it already ends a token.
void apply_email_url_spans(const Paragraph& paragraph, std::span<std::int64_t> labels);

}  // namespace corvane
