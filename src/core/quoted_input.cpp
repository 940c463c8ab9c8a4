#include "core/quoted_input.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <vector>

#include "core/utf8.h"

namespace corvane {
namespace {

// One character of the input: a code point, or a byte that starts no valid UTF-8 sequence.
struct InputCharacter {
  char32_t value;
  bool stray_byte;
};

// The characters of `text` in order, at most `limit` of them; `count` gets the whole number.
std::vector<InputCharacter> read_characters(std::string_view text, std::size_t limit,
                                            std::size_t& count) {
  std::vector<InputCharacter> characters;
  count = 0;
  std::size_t p = 0;
  while (p < text.size()) {
    const auto lead = static_cast<unsigned char>(text[p]);
    const std::size_t length = lead < 0x80 ? 1
                               : (lead & 0xE0) == 0xC0 ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    InputCharacter character{lead, true};
    std::size_t consumed = 1;
    if (length != 0 && length <= text.size() - p) {
      walk_utf8(
          text.substr(p, length),
          [&](std::size_t, char32_t code_point) {
            character = {code_point, false};
            consumed = length;
          },
          [](std::size_t) {});
    }
    if (characters.size() < limit) characters.push_back(character);
    ++count;
    p += consumed;
  }
  return characters;
}

// What Python's str.isprintable() says of one code point: all but the categories Other (Cc, Cf,
// Cs, Co, Cn) and Separator (Zs, Zl, Zp), the space excepted.
bool is_printable(char32_t code_point) {
  if (code_point == U' ') return true;
  switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// One character as repr writes it inside `quote` quotes (0: none).
std::string escaped(const InputCharacter& character, char quote) {
  std::string out;
  const char32_t c = character.value;
  if (character.stray_byte) {
    append_hex(out, "\\x", c, 2);
  } else if (c == U'\\' || (quote != 0 && c == static_cast<char32_t>(quote))) {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c == U'\t') {
    out += "\\t";
  } else if (c == U'\n') {
    out += "\\n";
  } else if (c == U'\r') {
    out += "\\r";
  } else if (c < 0x20 || c == 0x7F) {
    append_hex(out, "\\x", c, 2);
  } else if (c < 0x7F || is_printable(c)) {
    append_utf8(c, out);
  } else if (c <= 0xFF) {
    append_hex(out, "\\x", c, 2);
  } else if (c <= 0xFFFF) {
    append_hex(out, "\\u", c, 4);
  } else {
    append_hex(out, "\\U", c, 8);
  }
  return out;
}

// The number with a comma between each group of three digits: 100,007.
std::string grouped(std::size_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, 1, ',');
  return digits;
}

std::string show(std::string_view text, bool with_quotes) {
  std::size_t count = 0;
  // No character is shown in fewer than one character, so the width bounds what is read.
  const std::vector<InputCharacter> characters =
      read_characters(text, kShownInputWidth + 1, count);
  // The cut assumes single quotes, the widest choice: a ' then costs two characters.
  std::size_t shown = 0;
  std::size_t width = 0;
  while (shown < characters.size()) {
    const std::string piece = escaped(characters[shown], with_quotes ? '\'' : 0);
    std::size_t piece_width = 0;  // in characters: the bytes that start one
    for (const char byte : piece) piece_width += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    if (width + piece_width > kShownInputWidth) break;
    width += piece_width;
    ++shown;
  }
  const bool cut = shown < count;
  char quote = 0;
  if (with_quotes) {
    // As repr chooses: double quotes for a text with a ' and no ".
    bool single = false;
    bool double_quote = false;
    for (std::size_t i = 0; i < shown; ++i) {
      if (characters[i].stray_byte) continue;
      single = single || characters[i].value == U'\'';
      double_quote = double_quote || characters[i].value == U'"';
    }
    quote = single && !double_quote ? '"' : '\'';
  }
  std::string out;
  if (quote) out += quote;
  for (std::size_t i = 0; i < shown; ++i) out += escaped(characters[i], quote);
  if (quote) out += quote;
  if (cut) out += "\u2026 (" + grouped(count) + " characters)";
  return out;
}

}  // namespace

std::string shown_input(std::string_view text) { return show(text, false); }

std::string quoted_input(std::string_view text) { return show(text, true); }

}  // namespace corvane
