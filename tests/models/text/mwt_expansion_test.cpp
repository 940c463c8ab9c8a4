// What the expander keeps of a sequence-to-sequence prediction.
#include <string>

#include <gtest/gtest.h>

#include "models/text/mwt_model.h"

namespace corvane {
namespace {

TEST(MultiWordTokenExpansion, PredictionsAreCleanedOfSpecialUnits) {
  struct Case {
    std::string predicted;
    std::string expected;  // for the token "tok"
  };
  const Case cases[] = {
      {"de el", "de el"},
      {" de el ", " de el "},          // kept as it is, spaces at the ends included
      {"   ", "   "},                  // spaces only still hold a space
      {"del", "tok"},                  // no space: the token itself
      {"", "tok"},
      {"<SOS><EOS><PAD>", "tok"},      // nothing left
      {"<PAD> ", " "},
      {"de<PAD> el<EOS><EOS>", "de el"},
      {"de<UNK> <SOS>el", "de el"},
      {"<<PAD>PAD>a b", "<PAD>a b"},   // what two removals bring together stays
      {"<UN<SOS>K> a", "<UNK> a"},     // "<UNK>" goes before "<SOS>"
      {"<SO<UNK>S> a", " a"},          // ... and "<SOS>" after it
      {"<unk> a", "<unk> a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.predicted);
    EXPECT_EQ(clean_seq2seq_expansion(c.predicted, "tok"), c.expected);
  }
}

}  // namespace
}  // namespace corvane
