#pragma once

// The characters that a line of CoNLL-U (or of any line-oriented text form) cannot hold raw.
// Readers split lines the way Python's str.splitlines() does, so every character it splits at
// ends a line; and white space at the edge of a column, or a control character anywhere, makes a
// value that readers trim, reject or misread.

#include <cstddef>
#include <string_view>

namespace corvane {

// LF, VT, FF, CR, U+001C-001E, U+0085, U+2028 and U+2029: where str.splitlines() splits.
constexpr bool breaks_lines(char32_t c) {
  return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || (c >= 0x1C && c <= 0x1E) ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

// White space (what Python's str.isspace() accepts: the Unicode White_Space characters and
// U+001C-001F) and every control character (U+0000-001F, U+007F-009F).
constexpr bool is_space_or_control(char32_t c) {
  return c < 0x20 || c == U' ' || (c >= 0x7F && c <= 0xA0) || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point whose UTF-8 sequence begins at byte i of `text`, and the sequence's length;
// length 0 when the bytes there are not a well-formed sequence (such bytes are copied as they
// are by the callers, which never fail on malformed text).
struct CodePointAt {
  char32_t code_point;
  std::size_t length;
};
CodePointAt code_point_at(std::string_view text, std::size_t i);

}  // namespace corvane
