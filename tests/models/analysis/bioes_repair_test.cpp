// The BIOES repair: every tag sequence of up to five tags over two entity types comes out well
// formed, keeps each tag's type, is left alone once well formed, and the hand-picked cases
// come out as written.
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/analysis/bioes_repair.h"

namespace corvane {
namespace {

using Tags = std::vector<std::string>;

char prefix(const std::string& tag) {
  return tag.size() >= 2 && tag[1] == '-' ? tag[0] : 0;
}
std::string type(const std::string& tag) { return tag.size() >= 2 ? tag.substr(2) : ""; }

// Well formed: B-X and I-X go on into I-X or E-X; I-X and E-X come after B-X or I-X.
bool well_formed(const Tags& tags) {
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const char p = prefix(tags[i]);
    const std::string t = type(tags[i]);
    const bool continues = i + 1 < tags.size() && (tags[i + 1] == "I-" + t || tags[i + 1] == "E-" + t);
    const bool follows = i > 0 && (tags[i - 1] == "B-" + t || tags[i - 1] == "I-" + t);
    if ((p == 'B' || p == 'I') && !continues) return false;
    if ((p == 'I' || p == 'E') && !follows) return false;
  }
  return true;
}

std::string joined(const Tags& tags) {
  std::string text;
  for (const auto& tag : tags) text += tag + " ";
  return text;
}

TEST(BioesRepair, EverySequenceUpToFiveTagsComesOutWellFormed) {
  const Tags alphabet = {"O", "B-X", "I-X", "E-X", "S-X", "B-Y", "I-Y", "E-Y", "S-Y"};
  std::size_t checked = 0;
  for (std::size_t length = 0; length <= 5; ++length) {
    std::vector<std::size_t> digits(length, 0);
    while (true) {
      Tags tags;
      for (const std::size_t d : digits) tags.push_back(alphabet[d]);
      const Tags repaired = repair_bioes(tags);
      SCOPED_TRACE(joined(tags));
      ASSERT_EQ(repaired.size(), tags.size());
      ASSERT_TRUE(well_formed(repaired)) << joined(repaired);
      ASSERT_EQ(repair_bioes(repaired), repaired);
      if (well_formed(tags)) ASSERT_EQ(repaired, tags);
      for (std::size_t i = 0; i < tags.size(); ++i) {
        ASSERT_EQ(type(repaired[i]), type(tags[i]));
        if (tags[i] == "O") ASSERT_EQ(repaired[i], "O");
      }
      ++checked;
      std::size_t d = 0;
      while (d < length && ++digits[d] == alphabet.size()) digits[d++] = 0;
      if (d == length) break;
    }
  }
  EXPECT_EQ(checked, 1u + 9 + 81 + 729 + 6561 + 59049);
}

TEST(BioesRepair, Examples) {
  const std::vector<std::pair<Tags, Tags>> cases = {
      {{}, {}},
      {{"I-X"}, {"S-X"}},
      {{"I-X", "I-X"}, {"B-X", "E-X"}},
      {{"I-X", "I-X", "I-X"}, {"B-X", "I-X", "E-X"}},
      {{"B-X", "I-X", "O"}, {"B-X", "E-X", "O"}},
      {{"B-X", "O"}, {"S-X", "O"}},
      {{"O", "E-X"}, {"O", "S-X"}},
      {{"B-X", "I-Y"}, {"S-X", "S-Y"}},
      {{"E-X", "B-X"}, {"S-X", "S-X"}},
      {{"B-X", "E-X"}, {"B-X", "E-X"}},
      {{"S-X"}, {"S-X"}},
      // Tags without one of the four prefixes stay as they are, wherever they stand.
      {{"O", "U-X", "L-X", "X", "", "B"}, {"O", "U-X", "L-X", "X", "", "B"}},
      {{"B-X", "L-X"}, {"S-X", "L-X"}},
      // A prefix alone has the empty type.
      {{"I-"}, {"S-"}},
      {{"B-", "I-", "I-"}, {"B-", "I-", "E-"}},
      // Types are compared whole: "PER" does not continue "PERSON".
      {{"B-PERSON", "E-PER"}, {"S-PERSON", "S-PER"}},
      // Multi-byte types.
      {{"I-Ört", "E-Ört"}, {"B-Ört", "E-Ört"}},
  };
  for (const auto& [tags, expected] : cases) EXPECT_EQ(repair_bioes(tags), expected) << joined(tags);
}

}  // namespace
}  // namespace corvane
