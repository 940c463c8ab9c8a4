#pragma once

// Strict UTF-8 decoding with byte offsets for the byte-level BPE and XLM-R tokenizers.

#include <cstddef>
#include <string_view>
#include <vector>

namespace corvane {

struct DecodedCodePoint {
  char32_t code_point;
  std::size_t begin;  // byte offset of the first byte
  std::size_t end;    // byte offset just past the last byte
};

// The code points of `text` with their byte ranges. Malformed input throws SubwordError
// "invalid UTF-8 sequence at byte offset <n>" (offsets as in core/utf8.h). ASCII text takes a
// fast path of one code point per byte.
std::vector<DecodedCodePoint> decode_utf8_with_offsets(std::string_view text);

}  // namespace corvane
