#include "core/records_text.h"

#include <cstdint>
#include <string_view>

namespace corvane {

namespace {

// Code points of well-formed UTF-8: every byte but the continuation bytes begins one.
std::uint64_t code_point_count(std::string_view text) {
  std::uint64_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

bool agrees(const std::optional<std::int32_t>& offset, std::uint64_t position) {
  return !offset || (*offset >= 0 && static_cast<std::uint64_t>(*offset) == position);
}

}  // namespace

std::optional<std::string> text_of_records(const std::vector<SentenceSpec>& sentences) {
  std::string text;
  std::uint64_t position = 0;
  bool previous_has_offsets = false;
  for (const SentenceSpec& sentence : sentences) {
    for (const TokenSpec& token : sentence.tokens) {
      // The build takes the spacing after a token with both offsets from the text, up to the
      // next token's start (or to the end without one): it must find there what the records
      // say, the previous token's spaces_after alone.
      if (previous_has_offsets && (!token.start_char || !token.spaces_before.empty()))
        return std::nullopt;
      previous_has_offsets = token.start_char && token.end_char;
      text += token.spaces_before;
      position += code_point_count(token.spaces_before);
      if (!agrees(token.start_char, position)) return std::nullopt;
      text += token.text;
      position += code_point_count(token.text);
      if (!agrees(token.end_char, position)) return std::nullopt;
      text += token.spaces_after;
      position += code_point_count(token.spaces_after);
    }
  }
  return text;
}

}  // namespace corvane
