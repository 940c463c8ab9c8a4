#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/document.h"
#include "document_fixtures.h"

namespace corvane {
namespace {

using testing::sentence_spec;
using testing::token_spec;

// Spans as "type:first-end" over the tokens of one document.
std::vector<std::string> spans_of(const Document& doc) {
  std::vector<std::string> spans;
  for (const Span& span : doc.ents())
    spans.push_back(span.type() + ":" + std::to_string(span.tokens().start()) + "-" +
                    std::to_string(span.tokens().start() + span.tokens().size()));
  return spans;
}

struct TagCase {
  std::vector<std::optional<std::string>> tags;
  std::vector<std::string> spans;
};

TEST(EntitySpans, ReadsTheBioesFamily) {
  const TagCase cases[] = {
      {{"B-PER", "I-PER", "E-PER"}, {"PER:0-3"}},
      {{"B-PER", "I-PER", "O"}, {"PER:0-2"}},
      {{"B-PER", "I-LOC"}, {"PER:0-1", "LOC:1-2"}},
      {{"B-PER", "B-PER"}, {"PER:0-1", "PER:1-2"}},
      {{"B-PER", "L-PER", "I-PER"}, {"PER:0-2", "PER:2-3"}},
      {{"S-ORG", "U-ORG", "I-ORG"}, {"ORG:0-1", "ORG:1-2", "ORG:2-3"}},
      {{"E-ORG", "L-ORG"}, {"ORG:0-1", "ORG:1-2"}},
      {{"O", "PER", "B-", "", std::nullopt, "O-PER"}, {}},
      {{"b-PER", "x-PER"}, {"PER:0-1", "PER:1-2"}},
      {{"B-PER", "S-PER"}, {"PER:0-1", "PER:1-2"}},
      {{"B-PER", "i-PER"}, {"PER:0-1", "PER:1-2"}},
      {{"B-NORP-X", "E-NORP-X"}, {"NORP-X:0-2"}},
  };
  for (const auto& c : cases) {
    SentenceSpec sentence;
    for (std::size_t i = 0; i < c.tags.size(); ++i) {
      sentence.tokens.push_back(
          token_spec(static_cast<std::int32_t>(i + 1), "w" + std::to_string(i)));
      sentence.tokens.back().ner = c.tags[i];
    }
    EXPECT_EQ(spans_of(Document("", {sentence})), c.spans)
        << "first tag " << c.tags[0].value_or("none");
  }
}

TEST(EntitySpans, NeverCrossSentences) {
  SentenceSpec first = sentence_spec({"a", "b"});
  first.tokens[1].ner = "B-PER";
  SentenceSpec second = sentence_spec({"c"});
  second.tokens[0].ner = "I-PER";
  const Document doc("", {first, second});
  EXPECT_EQ(spans_of(doc), (std::vector<std::string>{"PER:1-2", "PER:2-3"}));
  EXPECT_EQ(doc.sentences().at(0).ents().size(), 1u);
  EXPECT_EQ(doc.sentences().at(1).ents().at(0).sent(), doc.sentences().at(1));
}

TEST(EntitySpans, TextComesFromOffsetsOrJoinedTokens) {
  SentenceSpec sentence;
  sentence.tokens = {token_spec(1, "The", 0, 3), token_spec(2, "New", 4, 7),
                     token_spec(3, "York", 9, 13), token_spec(4, "Post", 14, 18)};
  sentence.tokens[1].ner = "B-ORG";
  sentence.tokens[2].ner = "E-ORG";
  const Document sliced("The New  York Post", {sentence});
  // The text between the first token's start and the last token's end, inner spaces included.
  ASSERT_EQ(sliced.ents().size(), 1u);
  EXPECT_EQ(sliced.ents().at(0).text(), "New  York");
  EXPECT_EQ(sliced.ents().at(0).start_char(), 4);
  EXPECT_EQ(sliced.ents().at(0).end_char(), 13);
  EXPECT_EQ(sliced.ents().at(0).words().size(), 2u);

  SentenceSpec bare = sentence_spec({"New", "York"});
  bare.tokens[0].ner = "B-LOC";
  bare.tokens[1].ner = "E-LOC";
  bare.tokens[0].spaces_after = "\t";
  bare.tokens[1].spaces_before = "_";
  bare.tokens[1].spaces_after = "!";
  const Document joined("", {bare});
  // The gap is the first token's spaces_after, then the second's spaces_before; no trailing
  // whitespace, as a slice of the text would have none.
  EXPECT_EQ(joined.ents().at(0).text(), "New\t_York");
  EXPECT_EQ(joined.ents().at(0).start_char(), std::nullopt);
  EXPECT_EQ(joined.ents().at(0).end_char(), std::nullopt);
}

TEST(EntitySpans, JoinedTextLeavesOutWhitespaceThatRunsPastTheNextToken) {
  // "New" has offsets, "York" none after it (or only a start). The build takes the whitespace
  // after "New" from the text up to York's start, or to the end of the text without one; the
  // latter runs over "York" itself and is no gap between the two tokens.
  const struct {
    std::string text;
    std::string new_spaces_after;  // as the records give it
    std::optional<std::int32_t> york_start;
    std::string york_spaces_before;
    std::string sentence_text, entity_text;
  } cases[] = {
      {"New York", " ", std::nullopt, "", "New York", "NewYork"},
      // What such a document writes out and reads back: the records carry the derived value.
      {"New York", " York", std::nullopt, "", "NewYork", "NewYork"},
      {"New York", " ", std::nullopt, "\t", "New \tYork", "New\tYork"},
      {"New York", " ", 4, "", "New York", "New York"},
      // Without a text nothing is derived: the records' whitespace is all there is.
      {"", "  ", std::nullopt, "", "New  York", "New  York"},
  };
  for (const auto& c : cases) {
    SentenceSpec sentence;
    sentence.tokens = {token_spec(1, "New", 0, 3), token_spec(2, "York", c.york_start)};
    sentence.tokens[0].ner = "B-LOC";
    sentence.tokens[0].spaces_after = c.new_spaces_after;
    sentence.tokens[1].ner = "E-LOC";
    sentence.tokens[1].spaces_before = c.york_spaces_before;
    const Document doc(c.text, {sentence});
    const std::string label = "'" + c.text + "', '" + c.new_spaces_after + "'";
    EXPECT_EQ(doc.sentences().at(0).text(), c.sentence_text) << label;
    ASSERT_EQ(doc.ents().size(), 1u) << label;
    EXPECT_EQ(doc.ents().at(0).text(), c.entity_text) << label;
    EXPECT_EQ(doc.ents().at(0).start_char(), 0) << label;
    EXPECT_EQ(doc.ents().at(0).end_char(), std::nullopt) << label;
  }

  // Whitespace set on the token afterwards is the token's own and joins the tokens again.
  SentenceSpec sentence;
  sentence.tokens = {token_spec(1, "New", 0, 3), token_spec(2, "York")};
  sentence.tokens[0].ner = "B-LOC";
  sentence.tokens[1].ner = "E-LOC";
  Document doc("New York", {sentence});
  Token first = doc.iter_tokens().at(0);
  EXPECT_EQ(first.spaces_after(), " York");
  first.set_spaces_after(" ");
  doc.rebuild_entities();
  EXPECT_EQ(doc.ents().at(0).text(), "New York");
}

TEST(EntitySpans, TagChangesShowOnlyAfterARebuild) {
  SentenceSpec sentence = sentence_spec({"Ann", "and", "Bob"});
  sentence.tokens[0].ner = "S-PER";
  Document doc("", {sentence});
  Token bob = doc.iter_tokens().at(2);
  bob.set_ner("S-PER");
  EXPECT_EQ(spans_of(doc), (std::vector<std::string>{"PER:0-1"}));
  doc.rebuild_entities();
  EXPECT_EQ(spans_of(doc), (std::vector<std::string>{"PER:0-1", "PER:2-3"}));
  testing::expect_error<std::out_of_range>([&] { doc.storage()->add_entity_span(0, 2, 4, "X"); },
                                           "an entity span is outside the document");
}

}  // namespace
}  // namespace corvane
