/*
 * Converts token whitespace to and from MISC entries. escape_misc_spaces turns whitespace into
 * printable escapes and unescape_misc_value turns them back, so a value survives line splitting
 * and column trimming. split_misc_entries cuts the '|'-separated list and join_misc_entries
 * rebuilds it. build_token_misc appends spacing entries to a token's other entries for writing,
 * and normalize_misc_spacing pulls them back into the token's fields on reading.
 */
#include "core/misc_spacing.h"

#include <algorithm>
#include <cstring>

#include "core/line_characters.h"
#include "core/utf8.h"

namespace corvane {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The characters written as \uXXXX: white space and control characters without an escape of
// their own. All of them lie below U+10000, so four hex digits always suffice.
bool escaped_by_code(char32_t c) {
  // TAB, LF, CR and space are left out because each has a short escape of its own.
  return is_space_or_control(c) && c != U'\t' && c != U'\n' && c != U'\r' && c != U' ';
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

void append_code_escape(char32_t c, std::string& out) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 0xF];
}

// The character of a \uXXXX escape at the start of `text` (upper-case hex digits, as written),
// if there is one: a form the writer never produces, such as lower-case digits or a letter
// written by its code, stays text.
std::optional<char32_t> code_escape_at(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return std::nullopt;
  char32_t c = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const char digit = text[i];
    // strchr would match the string's terminating NUL, so a NUL digit is refused before the
    // search.
    const char* found = digit == '\0' ? nullptr : std::strchr(kHexDigits, digit);
    if (found == nullptr) return std::nullopt;
    c = c * 16 + static_cast<char32_t>(found - kHexDigits);
  }
  if (!escaped_by_code(c)) return std::nullopt;
  return c;
}

}  // namespace

std::string escape_misc_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '\t': out += "\\t"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case ' ': out += "\\s"; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '|': out += "\\p"; ++i; continue;
      default: break;
    }
    // A byte that starts no well-formed sequence gives length zero and is copied alone, so
    // malformed text passes through unchanged.
    const CodePointAt at = code_point_at(text, i);
    if (at.length > 0 && escaped_by_code(at.code_point)) {
      append_code_escape(at.code_point, out);
      i += at.length;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string unescape_misc_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char decoded = 0;
      switch (text[i + 1]) {
        case 's': decoded = ' '; break;
        case 't': decoded = '\t'; break;
        case 'r': decoded = '\r'; break;
        case 'n': decoded = '\n'; break;
        case 'p': decoded = '|'; break;
        case '\\': decoded = '\\'; break;
      }
      // No short escape decodes to NUL, so zero means the letter after the backslash matched none
      // of them; a backslash in the last byte never enters this branch and is copied.
      if (decoded != 0) {
        out += decoded;
        i += 2;
        continue;
      }
      if (const std::optional<char32_t> c = code_escape_at(text.substr(i))) {
        append_utf8(*c, out);
        i += 6;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::vector<std::string> split_misc_entries(std::string_view misc) {
  std::vector<std::string> entries;
  std::size_t begin = 0;
  // The <= lets the piece after the last '|' through: "A=1||B=2|" gives "A=1" and "B=2", and an
  // empty value gives no entries.
  while (begin <= misc.size()) {
    std::size_t bar = misc.find('|', begin);
    if (bar == std::string_view::npos) bar = misc.size();
    if (bar > begin) entries.emplace_back(misc.substr(begin, bar - begin));
    begin = bar + 1;
  }
  return entries;
}

std::string join_misc_entries(const std::vector<std::string>& entries) {
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined += '|';
    joined += entries[i];
  }
  return joined;
}

namespace {

std::string spacing_entry(std::string_view key, std::string_view spaces) {
  std::string entry(key);
  entry += escape_misc_spaces(spaces);
  return entry;
}

}  // namespace

std::optional<std::string> build_token_misc(const std::optional<std::string>& misc,
                                            std::string_view spaces_before,
                                            std::string_view spaces_after) {
  std::vector<std::string> entries;
  if (misc) entries = split_misc_entries(*misc);
  const bool had_entries = !entries.empty();
  const std::size_t given = entries.size();

  // A single space after the token is the default and writes no entry. An empty one writes
  // SpaceAfter=No, and anything else writes an escaped SpacesAfter entry.
  if (spaces_after.empty())
    entries.emplace_back("SpaceAfter=No");
  else if (spaces_after != " ")
    entries.push_back(spacing_entry("SpacesAfter=", spaces_after));
  if (!spaces_before.empty()) entries.push_back(spacing_entry("SpacesBefore=", spaces_before));

  // std::string compares its bytes as unsigned values, which is plain byte order.
  if (had_entries && entries.size() > given) std::sort(entries.begin(), entries.end());
  if (entries.empty()) return std::nullopt;
  return join_misc_entries(entries);
}

void normalize_misc_spacing(TokenSpec& token) {
  if (!token.misc) return;
  std::vector<std::string> kept;
  for (std::string& entry : split_misc_entries(*token.misc)) {
    const std::string_view e = entry;
    // The exact No and Yes forms are tested before the general SpaceAfter= prefix, which would
    // otherwise take them as escaped text.
    if (e == "SpaceAfter=No" || e == "SpaceAfter=No~") {
      token.spaces_after.clear();
    } else if (e == "SpaceAfter=Yes") {
      token.spaces_after.assign(1, ' ');
    } else if (starts_with(e, "SpaceAfter=")) {
      // The substr offsets 11, 12 and 13 are the lengths of the key prefixes, so only the escaped
      // value is decoded.
      token.spaces_after = unescape_misc_value(e.substr(11));
    } else if (starts_with(e, "SpacesAfter=")) {
      token.spaces_after = unescape_misc_value(e.substr(12));
    } else if (starts_with(e, "SpacesBefore=")) {
      token.spaces_before = unescape_misc_value(e.substr(13));
    } else {
      kept.push_back(std::move(entry));
    }
  }
  // The misc becomes absent rather than empty when it held nothing but spacing entries.
  if (kept.empty())
    token.misc.reset();
  else
    token.misc = join_misc_entries(kept);
}

}  // namespace corvane
