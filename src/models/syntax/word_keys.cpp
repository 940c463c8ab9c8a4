/*
 * Folds a word made only of repeated question or exclamation marks to one mark, and splits
 * composite tags into their columns by a separator.
 */
#include "models/syntax/word_keys.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "models/shared/model_assets.h"

namespace corvane {
namespace {

constexpr std::array<char32_t, 5> kQuestionMarks = {U'?', U'\uFF1F', U'\uFE16', U'\uFE56',
                                                    U'\u2047'};
constexpr std::array<char32_t, 5> kExclamationMarks = {U'!', U'\uFF01', U'\uFE15', U'\uFE57',
                                                       U'\u203C'};

bool contains(const std::array<char32_t, 5>& marks, char32_t code_point) {
  return std::find(marks.begin(), marks.end(), code_point) != marks.end();
}

}  // namespace

std::string normalize_repeated_punct(std::string_view word) {
  // Every mark is ASCII or starts with the byte E2 or EF; anything else is kept without decoding.
  if (word.empty()) return std::string(word);
  const auto lead = static_cast<unsigned char>(word.front());
  if (lead != '?' && lead != '!' && lead != 0xE2 && lead != 0xEF) return std::string(word);

  std::size_t count = 0;
  bool all_marks = true;
  bool question = false;
  walk_utf8(
      word,
      [&](std::size_t, char32_t code_point) {
        const bool is_question = contains(kQuestionMarks, code_point);
        if (!is_question && !contains(kExclamationMarks, code_point)) all_marks = false;
        if (count == 0) question = is_question;
        ++count;
      },
      throw_utf8_decode_error);
  if (count < 2 || !all_marks) return std::string(word);
  return question ? "?" : "!";
}

std::vector<std::string> split_composite_tag(std::string_view tag, std::string_view separator) {
  // "_" gives no columns, while an empty tag with a non-empty separator still gives one empty
  // piece.
  if (tag == "_") return {};
  if (separator.empty()) return split_code_points(tag);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t found = tag.find(separator, start);
    if (found == std::string_view::npos) break;
    pieces.emplace_back(tag.substr(start, found - start));
    // Skipping the whole separator means a multi-byte separator is never matched again from inside
    // itself.
    start = found + separator.size();
  }
  // The text after the last separator is always kept, so "a|b|" with "|" gives "a", "b" and "".
  pieces.emplace_back(tag.substr(start));
  return pieces;
}

}  // namespace corvane
