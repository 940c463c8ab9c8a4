#pragma once

// Character classes of the subword tokenizers (Unicode 15.1 general categories; whitespace is
// Python's str.isspace set). Code points below U+0100 are answered from one flag table, the
// others by a binary search over the generated ranges.

#include <algorithm>
#include <span>

#include "models/shared/subword_char_tables.h"

namespace corvane {

namespace detail {

inline bool in_char_class(char32_t code_point, Latin1Class flag,
                          std::span<const CodePointRange> (*ranges)()) {
  if (code_point < 0x100) return (latin1_classes()[code_point] & flag) != 0;
  return in_code_point_ranges(ranges(), code_point);
}

}  // namespace detail

// General category C (Cc, Cf, Cs, Co, Cn): code points unassigned in 15.1 count as control.
inline bool is_control_char(char32_t c) {
  return detail::in_char_class(c, detail::kLatin1Control, detail::control_ranges);
}

// The 29 code points for which Python's str.isspace is true.
inline bool is_unicode_whitespace(char32_t c) {
  return detail::in_char_class(c, detail::kLatin1Whitespace, detail::whitespace_ranges);
}

// General category P; the ASCII symbols of category S ($ + < = > ^ ` | ~) are not in it.
inline bool is_punctuation_char(char32_t c) {
  return detail::in_char_class(c, detail::kLatin1Punctuation, detail::punctuation_ranges);
}

inline bool is_letter_char(char32_t c) {
  return detail::in_char_class(c, detail::kLatin1Letter, detail::letter_ranges);
}

inline bool is_mark_char(char32_t c) {
  return detail::in_char_class(c, detail::kLatin1Mark, detail::mark_ranges);
}

inline bool is_number_char(char32_t c) {
  return detail::in_char_class(c, detail::kLatin1Number, detail::number_ranges);
}

// Letters and marks together: the byte-level pre-tokenizer keeps a letter and its combining
// marks in one run.
inline bool is_bpe_letter(char32_t c) { return is_letter_char(c) || is_mark_char(c); }

// The CJK ideograph blocks that WordPiece splits into pieces of one code point each.
inline bool is_cjk_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The accent-stripping replacement of `c`, or nullptr when `c` is kept as it is.
inline const detail::AccentEntry* find_accent_entry(char32_t c) {
  const auto entries = detail::accent_entries();
  if (c < entries.front().code_point) return nullptr;  // every ASCII code point stays
  const auto it = std::lower_bound(
      entries.begin(), entries.end(), c,
      [](const detail::AccentEntry& entry, char32_t value) { return entry.code_point < value; });
  return it != entries.end() && it->code_point == c ? &*it : nullptr;
}

}  // namespace corvane
