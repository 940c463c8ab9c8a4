#pragma once

// The tokenizer's view of text: one unit per code point, keeping the code point's position in
// the whole text so that tokens can be placed back by code-point offsets, and paragraphs of
// units with whitespace folded to single spaces.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One code point of a text: its UTF-8 bytes (one to four), its value and its position in the
// decoded text, counted from 0. A space unit stands for folded whitespace: " ", 32, and the
// index of the character it replaces.
struct TextUnit {
  std::array<char, 4> data{};
  std::uint8_t size = 0;
  char32_t code_point = 0;
  std::int32_t index = 0;

  std::string_view bytes() const { return {data.data(), size}; }
  bool is_space() const { return code_point == U' '; }
};

// A run of units between blank lines, never empty; its last unit stands for a character that is
// not whitespace.
using Paragraph = std::vector<TextUnit>;

// Texts of 2^31 code points or more are refused: offsets are signed 32-bit.
inline constexpr std::int64_t kMaxTokenizerTextCodePoints = (std::int64_t{1} << 31) - 1;

// Strict UTF-8 decoding; throws TokenizerModelError "invalid UTF-8 sequence at byte offset <n>"
// for malformed input and TokenizerModelError when the text has 2^31 code points or more.
std::vector<TextUnit> decode_utf8_units(std::string_view text);

// The tokenizer's whitespace: 9 to 13, 28 to 32, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_space(char32_t code_point);

// C1 control characters, U+0080 to U+009F: folded to spaces like whitespace.
inline bool is_c1_control(char32_t code_point) {
  return code_point >= 0x80 && code_point <= 0x9F;
}

// The paragraphs of `text` in order. Two line feeds separated only by whitespace or C1 controls
// end a paragraph; trailing whitespace is dropped; every other whitespace or C1 control becomes a
// space unit and runs of them collapse to their first; with `skip_newline` line feeds inside a
// paragraph are left out. Texts of only whitespace give no paragraph.
std::vector<Paragraph> split_paragraphs(std::string_view text, bool skip_newline);

// The concatenated bytes of a paragraph's units.
std::string paragraph_text(const Paragraph& paragraph);

}  // namespace corvane
