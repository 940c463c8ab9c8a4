/*
 * Turns the segmenter's per-character actions into text and then into morphemes:
 * decode_morphseg_actions walks characters and actions in step to build one string, and
 * split_morphemes cuts that string at each separator.
 */
#include "models/text/morphseg_actions.h"

#include "core/errors.h"

namespace corvane {
namespace {

constexpr std::string_view kDelete = "DELETE";
constexpr std::string_view kCopy = "COPY";
constexpr std::string_view kSeparator = " @@";

}  // namespace

std::string decode_morphseg_actions(const std::vector<std::string>& characters,
                                    const std::vector<std::string_view>& actions) {
  if (characters.size() != actions.size())
    throw MorphSegModelError("MorphSeg produced an action sequence of the wrong length");
  std::string text;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const std::string_view action = actions[i];
    // A DELETE action adds nothing for its character, not even a separator.
    if (action == kDelete) continue;
    // Every part up to each "+", then the rest: k plus signs give k + 1 parts, empty ones too.
    std::size_t start = 0;
    while (true) {
      const std::size_t plus = action.find('+', start);
      // When plus is npos, substr takes the rest of the action, so the last part needs no special
      // case; e.g. "COPY+ @@" gives the character and then " @@".
      const std::string_view part = action.substr(start, plus - start);
      if (part == kCopy)
        text += characters[i];
      else
        text += part;
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
  }
  return text;
}

std::vector<std::string> split_morphemes(std::string_view text) {
  std::vector<std::string> morphemes;
  std::size_t start = 0;
  // The search resumes after the whole separator, so " @@ @@" yields three empty pieces.
  for (std::size_t found; (found = text.find(kSeparator, start)) != std::string_view::npos;
       start = found + kSeparator.size())
    morphemes.emplace_back(text.substr(start, found - start));
  morphemes.emplace_back(text.substr(start));
  return morphemes;
}

}  // namespace corvane
