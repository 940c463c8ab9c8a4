/*
 * Decoding and validation both run the strict walk_utf8; decode_utf8 throws at the first bad
 * sequence while is_valid_utf8 only records it, and append_utf8 encodes one code point back.
 */
#include "core/utf8.h"

#include <stdexcept>

namespace corvane {

void throw_utf8_decode_error(std::size_t offset) {
  throw std::invalid_argument("invalid UTF-8 sequence at byte offset " + std::to_string(offset));
}

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> code_points;
  if (text.empty()) return code_points;
  // Every code point takes at least one byte, so text.size() code points are the most the walk can
  // produce.
  code_points.reserve(text.size());  // the upper bound: decoding never grows the vector
  walk_utf8(text, [&](std::size_t, char32_t value) { code_points.push_back(value); });
  return code_points;
}

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  // This error handler does not throw, so the walk simply stops at the first bad sequence and the
  // result is false.
  walk_utf8(text, [](std::size_t, char32_t) {}, [&](std::size_t) { valid = false; });
  return valid;
}

void append_utf8(char32_t code_point, std::string& out) {
  const auto c = static_cast<std::uint32_t>(code_point);
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace corvane
