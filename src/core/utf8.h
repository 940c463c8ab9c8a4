#pragma once

// Strict UTF-8: the one decoder behind documents' code-point offsets, the Unicode helpers and
// the subword tokenizers. Overlong forms, surrogates, values above U+10FFFF, stray continuation
// bytes and truncated sequences are all rejected with the byte offset where they were found.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// Throws std::invalid_argument "invalid UTF-8 sequence at byte offset <offset>".
[[noreturn]] void throw_utf8_decode_error(std::size_t offset);

// Walks `text` strictly, calling on_code_point(byte_offset, code_point) for each code point in
// order. At the first malformed sequence it calls on_error(offset) and stops (on_error usually
// throws): the offset is that of the lead byte for a bad lead byte, a sequence cut off by the
// end, an overlong form, a surrogate or a value above U+10FFFF, and that of the offending byte
// for a bad continuation byte.
template <typename OnCodePoint, typename OnError>
void walk_utf8(std::string_view text, OnCodePoint&& on_code_point, OnError&& on_error) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t p = 0;
  while (p < n) {
    const unsigned char lead = bytes[p];
    if (lead < 0x80) {
      on_code_point(p, static_cast<char32_t>(lead));
      ++p;
      continue;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
      on_error(p);
      return;
    }
    if (length > n - p) {
      on_error(p);
      return;
    }
    for (std::size_t i = 1; i < length; ++i) {
      const unsigned char next = bytes[p + i];
      if ((next & 0xC0) != 0x80) {
        on_error(p + i);
        return;
      }
      value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
      on_error(p);
      return;
    }
    on_code_point(p, value);
    p += length;
  }
}

// As above, failing through throw_utf8_decode_error.
template <typename OnCodePoint>
void walk_utf8(std::string_view text, OnCodePoint&& on_code_point) {
  walk_utf8(text, std::forward<OnCodePoint>(on_code_point),
            [](std::size_t offset) { throw_utf8_decode_error(offset); });
}

// The code points of `text`, validated strictly.
std::vector<char32_t> decode_utf8(std::string_view text);

// True when `text` is well-formed by the same strict rules. For strings that come from outside
// the text checks (model assets, whose reader keeps bytes as they are) before they reach a
// document.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of one code point (unchecked: callers pass decoded or table values).
void append_utf8(char32_t code_point, std::string& out);

}  // namespace corvane
