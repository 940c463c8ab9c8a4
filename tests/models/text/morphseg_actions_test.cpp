// The segmenter's decisions without its network: actions rebuilding a word, the text cut into
// morphemes, the best action of a row of scores, and how many words one pass takes.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "models/text/morphseg_actions.h"
#include "models/text/morphseg_model.h"

namespace corvane {
namespace {

struct DecodeCase {
  const char* name;
  std::vector<std::string> characters;
  std::vector<std::string_view> actions;
  std::string text;
};

TEST(MorphSegActions, RebuildWords) {
  const std::vector<DecodeCase> cases = {
      {"copy", {"u", "n"}, {"COPY", "COPY"}, "un"},
      {"delete", {"u", "n"}, {"DELETE", "COPY"}, "n"},
      {"everything deleted", {"a", "b"}, {"DELETE", "DELETE"}, ""},
      {"separator after", {"u", "n", "d"}, {"COPY", "COPY+ @@", "COPY"}, "un @@d"},
      {"separator before", {"u", "n", "d"}, {"COPY", "COPY", " @@+COPY"}, "un @@d"},
      {"copy twice", {"é"}, {"COPY+COPY"}, "éé"},
      {"literal replaces", {"y", "s"}, {"i", "COPY"}, "is"},
      {"literal and copy", {"a"}, {"x+COPY+y"}, "xay"},
      {"empty action", {"a", "b"}, {"", "COPY"}, "b"},
      {"empty parts", {"a"}, {"+COPY+"}, "a"},
      {"lone plus", {"a"}, {"+"}, ""},
      {"<UNK> is literal", {"a"}, {"<UNK>"}, "<UNK>"},
      // Only the exact words are keywords.
      {"lower-case copy is text", {"a"}, {"copy"}, "copy"},
      {"DELETE among parts is text", {"a"}, {"DELETE+COPY"}, "DELETEa"},
      {"COPY inside a part is text", {"a"}, {"COPYx"}, "COPYx"},
      {"multi-byte characters", {"東", "京"}, {"COPY+ @@", "COPY"}, "東 @@京"},
      {"no characters", {}, {}, ""},
  };
  for (const DecodeCase& c : cases)
    EXPECT_EQ(decode_morphseg_actions(c.characters, c.actions), c.text) << c.name;
}

TEST(MorphSegActions, ActionCountMustMatchTheCharacters) {
  for (const std::vector<std::string_view>& actions :
       {std::vector<std::string_view>{"COPY"}, {"COPY", "COPY", "COPY"}}) {
    try {
      decode_morphseg_actions({"a", "b"}, actions);
      ADD_FAILURE() << actions.size() << " actions were accepted for two characters";
    } catch (const MorphSegModelError& error) {
      EXPECT_STREQ(error.what(), "MorphSeg produced an action sequence of the wrong length");
    }
  }
}

TEST(MorphSegActions, SplitMorphemes) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {""}},
      {"word", {"word"}},
      {"un @@do", {"un", "do"}},
      {"a @@b @@c", {"a", "b", "c"}},
      {"un @@", {"un", ""}},
      {" @@un", {"", "un"}},
      {" @@", {"", ""}},
      {"a @@ @@b", {"a", "", "b"}},
      // Left to right without overlap: the first separator takes the first " @@".
      {"a @@@b", {"a", "@b"}},
      {"a @@@@b", {"a", "@@b"}},
      // Neither half of the separator alone cuts anything.
      {"a@@b c @b", {"a@@b c @b"}},
      {"a  @@b", {"a ", "b"}},
  };
  for (const auto& [text, morphemes] : cases) EXPECT_EQ(split_morphemes(text), morphemes) << text;
}

TEST(MorphSegActions, BestActionSkipsNaNAndTakesTheFirstOfEqualScores) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<std::vector<float>, std::int64_t>> cases = {
      {{0.0f, 1.0f, 3.0f, 2.0f}, 2},
      {{0.0f, 3.0f, 3.0f, 2.0f}, 1},
      {{nan, 1.0f, 2.0f}, 2},
      {{0.0f, nan, 1.0f}, 2},
      {{5.0f, nan, 1.0f}, 0},
      {{nan, nan, -inf, -inf}, 2},
      {{1.0f, inf, nan, inf}, 1},
      {{nan, nan}, 0},
      {{7.0f}, 0},
  };
  for (const auto& [scores, best] : cases)
    EXPECT_EQ(best_action(scores.data(), static_cast<std::int64_t>(scores.size())), best);
}

TEST(MorphSegActions, WordsPerPass) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // (batch size, length, floats per position, float budget, words per pass)
  const std::vector<std::vector<std::int64_t>> cases = {
      {32, 5, 10, 1 << 20, 32},      // the batch size when the budget allows
      {32, 5, 10, 500, 10},          // else as many as the budget holds
      {32, 1000, 10, 500, 1},        // one word always goes
      {kMax, 4, 10, 1 << 20, 26214},  // a huge batch size is bounded by the budget
      {1, 4, 10, 1 << 20, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(morphseg_words_per_pass(c[0], c[1], c[2], c[3]), c[4]) << c[0] << " " << c[1];
  // A word whose positions cannot even be counted fails instead of wrapping around into a
  // small buffer.
  for (const auto& [length, width] :
       {std::pair<std::int64_t, std::int64_t>{kMax / 2, 3}, {std::int64_t{1} << 40, 1 << 24}}) {
    try {
      morphseg_words_per_pass(8, length, width, 1 << 20);
      ADD_FAILURE() << length << " x " << width << " was accepted";
    } catch (const MorphSegModelError& error) {
      EXPECT_STREQ(error.what(), "MorphSeg word is too long for this model");
    }
  }
}

}  // namespace
}  // namespace corvane
