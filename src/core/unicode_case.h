#pragma once

// Unicode case mapping, case tests and the normalization used before morphological
// segmentation. The case functions work code point by code point on tables of the system's own
// (Unicode 15.0): they equal Python's str.lower, str.upper, str.islower and str.isupper per code
// point, but never look at context (no final-sigma rule) and never depend on a language. Only
// normalize_nfkc_casefold calls ICU. Every function is reentrant and keeps no state.

#include <string>
#include <string_view>

namespace corvane {

// `text` with every code point replaced by its full lowercase mapping (U+0130 becomes
// U+0069 U+0307; U+03A3 always becomes U+03C3). Throws std::invalid_argument "invalid UTF-8
// sequence at byte offset <n>" for malformed input, before producing anything.
std::string unicode_lower(std::string_view text);

// `text` with every code point replaced by its full uppercase mapping (U+00DF becomes "SS").
// Throws as unicode_lower.
std::string unicode_upper(std::string_view text);

// True when `text` has at least one cased code point and every cased code point in it is
// lowercase (the derived property Lowercase, so U+00AA counts). Throws as unicode_lower.
bool unicode_islower(std::string_view text);

// True when `text` has at least one cased code point and every cased code point in it is
// uppercase (the derived property Uppercase, so U+2160 counts). Throws as unicode_lower.
bool unicode_isupper(std::string_view text);

// NFKC, then default (non-Turkic) case folding, then NFC, through ICU. Malformed UTF-8 is not
// rejected: ICU's conversion replaces it by U+FFFD. Throws std::runtime_error naming ICU's status
// when ICU fails, and std::length_error for a text of 2 GiB or more, which ICU cannot hold.
std::string normalize_nfkc_casefold(std::string_view text);

}  // namespace corvane
