/*
 * Turns UTF-8 text into one unit per code point and groups the units into paragraphs for the
 * tokenizer. decode_utf8_units checks the code-point bound, then walks the text strictly, copying
 * each code point's bytes and numbering units from 0. split_paragraphs decodes once, cuts at blank
 * lines, trims trailing whitespace and folds whitespace and C1 controls into space units that keep
 * the index of the character they replace. paragraph_text joins a paragraph's unit bytes back into
 * a string.
 */
#include "models/text/text_units.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "core/utf8.h"

namespace corvane {
namespace {

// Counts code points by their lead bytes without decoding: only texts longer than the limit in
// bytes can exceed it in code points, so ordinary texts never pay for this.
void check_code_point_count(std::string_view text) {
  if (text.size() <= static_cast<std::size_t>(kMaxTokenizerTextCodePoints)) return;
  // Continuation bytes have the form 10xxxxxx and every other byte starts a code point, so the two
  // bytes 0xC3 0xA9 of U+00E9 count once.
  std::int64_t count = 0;
  for (const char byte : text)
    count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80 ? 1 : 0;
  if (count > kMaxTokenizerTextCodePoints)
    throw TokenizerModelError(
        "text is too long for the tokenizer: 2147483648 code points or more");
}

// The replaced character's index is kept so that token offsets still point into the whole text.
TextUnit space_unit(std::int32_t index) {
  TextUnit unit;
  unit.data[0] = ' ';
  unit.size = 1;
  unit.code_point = U' ';
  unit.index = index;
  return unit;
}

bool folds_to_space(char32_t code_point) {
  return is_unicode_space(code_point) || is_c1_control(code_point);
}

}  // namespace

std::vector<TextUnit> decode_utf8_units(std::string_view text) {
  check_code_point_count(text);
  std::vector<TextUnit> units;
  // A text yields at most one unit per byte, so this reserve is enough.
  units.reserve(text.size());
  try {
    walk_utf8(text, [&](std::size_t offset, char32_t code_point) {
      TextUnit unit;
      // The byte length follows from the value: U+00E9 is below 0x800 and takes 2 bytes.
      unit.size = static_cast<std::uint8_t>(code_point < 0x80      ? 1
                                            : code_point < 0x800   ? 2
                                            : code_point < 0x10000 ? 3
                                                                   : 4);
      for (std::size_t i = 0; i < unit.size; ++i) unit.data[i] = text[offset + i];
      unit.code_point = code_point;
      // Units are numbered by their position, and the earlier count check keeps that position
      // within int32_t.
      unit.index = static_cast<std::int32_t>(units.size());
      units.push_back(unit);
    });
  } catch (const std::invalid_argument& error) {
    // The strict walker reports malformed input; the tokenizer reports it as its own error.
    throw_as<TokenizerModelError>(error);
  }
  return units;
}

bool is_unicode_space(char32_t c) {
  return (c >= 9 && c <= 13) || (c >= 28 && c <= 32) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::vector<Paragraph> split_paragraphs(std::string_view text, bool skip_newline) {
  const std::vector<TextUnit> units = decode_utf8_units(text);
  const std::size_t n = units.size();

  // Candidate ranges [a, b) between blank lines.
  std::vector<std::pair<std::size_t, std::size_t>> candidates;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A line feed that is the last unit cannot begin a blank line.
    if (units[i].code_point != U'\n' || i + 1 == n) continue;
    bool second_line_feed = false;
    std::size_t last_line_feed = i;
    // Only a second line feed inside this run makes a blank line: in "a\n \nb", i is 1 and j
    // reaches 3, giving the range [0, 1) and the next start 4.
    for (std::size_t j = i + 1; j < n && folds_to_space(units[j].code_point); ++j) {
      if (units[j].code_point == U'\n') {
        second_line_feed = true;
        last_line_feed = j;
      }
    }
    if (second_line_feed) {
      candidates.emplace_back(start, i);
      start = last_line_feed + 1;
      // The loop's ++i then resumes the walk just past that line feed.
      i = last_line_feed;  // the walk goes on after the last line feed of the blank line
    }
  }
  // This last range can be empty; an empty paragraph is dropped below.
  candidates.emplace_back(start, n);

  std::vector<Paragraph> paragraphs;
  for (auto [a, b] : candidates) {
    while (b > a && is_unicode_space(units[b - 1].code_point)) --b;
    Paragraph paragraph;
    for (std::size_t i = a; i < b; ++i) {
      const TextUnit& unit = units[i];
      // Here "a\nb" becomes "ab", where folding alone would give "a b".
      if (skip_newline && unit.code_point == U'\n') continue;
      if (folds_to_space(unit.code_point)) {
        // A run of folded characters keeps only its first, with that character's index.
        if (!paragraph.empty() && paragraph.back().is_space()) continue;
        paragraph.push_back(space_unit(unit.index));
      } else {
        paragraph.push_back(unit);
      }
    }
    if (!paragraph.empty()) paragraphs.push_back(std::move(paragraph));
  }
  return paragraphs;
}

std::string paragraph_text(const Paragraph& paragraph) {
  std::string text;
  // The unit count is a lower bound on the byte count.
  text.reserve(paragraph.size());
  for (const TextUnit& unit : paragraph) text.append(unit.bytes());
  return text;
}

}  // namespace corvane
