/*
 * Decodes UTF-8 into code points with their byte ranges, taking one entry per byte for pure ASCII
 * text and walk_utf8 for anything else.
 */
#include "models/shared/subword_utf8.h"

#include <algorithm>
#include <string>

#include "core/errors.h"
#include "core/utf8.h"

namespace corvane {

std::vector<DecodedCodePoint> decode_utf8_with_offsets(std::string_view text) {
  std::vector<DecodedCodePoint> out;
  out.reserve(text.size());
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (std::size_t i = 0; i < text.size(); ++i)
      out.push_back({static_cast<char32_t>(static_cast<unsigned char>(text[i])), i, i + 1});
    return out;
  }
  walk_utf8(
      text,
      [&](std::size_t offset, char32_t code_point) {
        // An entry's end is known only when the next code point starts at `offset`, so the last
        // entry keeps text.size().
        if (!out.empty()) out.back().end = offset;
        out.push_back({code_point, offset, text.size()});
      },
      [](std::size_t offset) {
        throw SubwordError("invalid UTF-8 sequence at byte offset " + std::to_string(offset));
      });
  return out;
}

}  // namespace corvane
