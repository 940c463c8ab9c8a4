/*
 * Decodes the one UTF-8 sequence that starts at byte i (which must be below text.size()), or gives
 * length zero when that sequence is cut off by the end of the text or is malformed.
 */
#include "core/line_characters.h"

#include "core/utf8.h"

namespace corvane {

CodePointAt code_point_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  CodePointAt found{0, 0};
  if (length > text.size() - i) return found;
  walk_utf8(
      text.substr(i, length),
      [&](std::size_t offset, char32_t c) {
        if (offset == 0) found = {c, length};
      },
      [&](std::size_t) { found = {0, 0}; });
  return found;
}

}  // namespace corvane
