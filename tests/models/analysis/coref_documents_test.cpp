// Coreference between documents and predictions, without a model: the words a document gives
// the resolver, and the chains and empty words a prediction becomes.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../core/document_fixtures.h"
#include "core/document.h"
#include "core/errors.h"
#include "models/analysis/coref_documents.h"

namespace corvane {
namespace {

using testing::empty_word_spec;
using testing::expect_error;
using testing::sentence_spec;

// One cluster of a prediction: its words (ascending), each word's span, and its zero words.
struct Cluster {
  std::vector<std::uint64_t> words;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  std::vector<std::uint64_t> zeros = {};
};

CorefPrediction prediction_of(const std::vector<Cluster>& clusters) {
  CorefPrediction prediction;
  for (const Cluster& c : clusters) {
    prediction.word_clusters.push_back(c.words);
    prediction.span_clusters.push_back(c.spans);
    prediction.zero_words.push_back(c.zeros);
  }
  return prediction;
}

// Resolves `document` as if the model had predicted `clusters`.
void store(Document& document, const std::vector<Cluster>& clusters) {
  DocumentStorage& storage = *document.storage();
  const CorefDocumentWords input = gather_coref_words(storage);
  apply_coref_storing(storage, plan_coref_storing(storage, input, prediction_of(clusters)));
}

// A chain as text: "index:representative_text@representative_index" and each mention as
// "sentence:start-end" or "sentence:id.empty".
std::string describe(const CorefChain& chain) {
  std::string text = std::to_string(chain.index()) + ":" + chain.representative_text() + "@" +
                     (chain.representative_index() ? std::to_string(*chain.representative_index()) : "-");
  for (const CorefMention& m : chain.mentions()) {
    text += " " + std::to_string(m.sentence()) + ":";
    if (m.is_zero())
      text += std::to_string(m.start_word().id) + "." + std::to_string(*m.start_word().empty_index);
    else
      text += std::to_string(m.start_word().id) + "-" + std::to_string(m.end_word().id);
  }
  return text;
}

std::vector<std::string> chains_of(const Document& document) {
  std::vector<std::string> chains;
  for (const auto& chain : document.storage()->coref_chains) chains.push_back(describe(*chain));
  return chains;
}

// The id column of the document's CoNLL-U word lines, sentence by sentence ("| " between).
std::string conllu_ids(const Document& document) {
  std::string ids;
  const SentenceSequence sentences = document.sentences();
  for (std::uint64_t s = 0; s < sentences.size(); ++s) {
    if (s > 0) ids += "| ";
    const std::string text = sentences.at(static_cast<std::int64_t>(s)).to_conll();
    for (std::size_t line = 0; line < text.size();) {
      const std::size_t end = std::min(text.find('\n', line), text.size());
      if (text[line] != '#') ids += text.substr(line, text.find('\t', line) - line) + " ";
      line = end + 1;
    }
  }
  return ids;
}

SentenceSpec tagged(const std::vector<std::string>& words, const std::vector<std::string>& upos) {
  SentenceSpec sentence = sentence_spec(words);
  for (std::size_t i = 0; i < upos.size(); ++i) sentence.tokens[i].words[0].upos = upos[i];
  return sentence;
}

TEST(CorefDocuments, SentencesWithoutWordsTakeNoSentenceId) {
  SentenceSpec quoted = sentence_spec({"he", "said"});
  quoted.speaker = "Ann";
  Document doc("", {sentence_spec({}), sentence_spec({}), sentence_spec({"it"}), sentence_spec({}), quoted});
  const CorefDocumentWords input = gather_coref_words(*doc.storage());
  EXPECT_EQ(input.words, (std::vector<std::string>{"it", "he", "said"}));
  EXPECT_EQ(input.sentence_ids, (std::vector<std::uint64_t>{0, 1, 1}));
  EXPECT_EQ(input.speakers, (std::vector<std::string>{"_", "Ann", "Ann"}));
  EXPECT_EQ(input.sentences, (std::vector<std::uint32_t>{2, 4}));

  // The result lands on the sentences that hold the words.
  store(doc, {{{0, 1}, {{0, 1}, {1, 2}}, {1}}});
  EXPECT_EQ(chains_of(doc), (std::vector<std::string>{"0:it@0 2:0-1 4:0.1"}));
  EXPECT_EQ(conllu_ids(doc), "| | 1 | | 0.1 1 2 ");
}

TEST(CorefDocuments, MentionsRepresentativesAndZeroMentions) {
  Document doc("", {tagged({"Ann", "Lee", "met", "her", "friend"}, {"PROPN", "PROPN", "VERB", "PRON", "NOUN"}),
                    tagged({"the", "old", "man", "left"}, {"DET", "ADJ", "NOUN", "VERB"})});
  store(doc, {
                 // Spans are ordered by start, end and head; the longest regular mention with
                 // the most proper nouns represents the chain.
                 {{3, 4}, {{3, 5}, {0, 2}}},
                 // Equally long, no proper nouns: the first in order represents.
                 {{6, 7}, {{6, 8}, {5, 7}}},
                 // Zero heads: the empty word goes before the head (0 when it opens the
                 // sentence); zero mentions never represent.
                 {{5, 8}, {{5, 6}, {8, 9}}, {5, 8}},
             });
  EXPECT_EQ(chains_of(doc), (std::vector<std::string>{
                                "0:Ann Lee@0 0:0-2 0:3-5",
                                "1:the old@0 1:0-2 1:1-3",
                                "2:_@- 1:0.1 1:3.1",
                            }));
  EXPECT_EQ(conllu_ids(doc), "1 2 3 4 5 | 0.1 1 2 3 3.1 4 ");
  const Sentence second = doc.sentences().at(1);
  const Word zero = second.empty_words().at(0);
  EXPECT_EQ(zero.text(), "_");
  EXPECT_EQ(zero.lemma(), "_");
  EXPECT_EQ(zero.upos(), std::nullopt);
}

TEST(CorefDocuments, ZeroMentionsTakeTheNextFreeIndexAtTheirPlaceInIdOrder) {
  // The build gave empty words 2.1 and 4.1: a zero mention after word 2 becomes 2.2, and one
  // after another word starts at .1, whatever order the clusters come in.
  SentenceSpec sentence = sentence_spec({"a", "b", "c", "d", "e"});
  sentence.empty_words = {empty_word_spec(2, 1, "given"), empty_word_spec(4, 1, "given")};
  Document doc("", {sentence});
  const std::vector<Cluster> clusters = {
      {{2, 4}, {{2, 3}, {4, 5}}, {2, 4}},  // after words 2 and 4
      {{0, 1}, {{0, 1}, {1, 2}}, {0, 1}},  // before word 1, after word 1
  };
  store(doc, clusters);
  EXPECT_EQ(chains_of(doc), (std::vector<std::string>{"0:_@- 0:2.2 0:4.2", "1:_@- 0:0.1 0:1.1"}));
  EXPECT_EQ(conllu_ids(doc), "0.1 1 1.1 2 2.1 2.2 3 4 4.1 4.2 5 ");

  // A second run replaces the first one's empty words instead of adding to them.
  store(doc, clusters);
  EXPECT_EQ(conllu_ids(doc), "0.1 1 1.1 2 2.1 2.2 3 4 4.1 4.2 5 ");
  EXPECT_EQ(doc.storage()->word_count(), 5u + 2u + 4u);
  store(doc, {});
  EXPECT_EQ(conllu_ids(doc), "1 2 2.1 3 4 4.1 5 ");
  EXPECT_TRUE(chains_of(doc).empty());
}

TEST(CorefDocuments, APredictionThatCannotBeStoredLeavesTheDocumentAsItWas) {
  Document doc("", {sentence_spec({"a", "b", "c"}), sentence_spec({"d", "e"})});
  store(doc, {{{0, 3}, {{0, 1}, {3, 4}}, {3}}});
  const std::string conllu = doc.to_conll();
  const std::vector<std::string> chains = chains_of(doc);
  ASSERT_EQ(chains, (std::vector<std::string>{"0:a@0 0:0-1 1:0.1"}));

  // The first cluster would add an empty word; the second has a span over two sentences.
  const std::vector<Cluster> failing = {
      {{1, 4}, {{1, 2}, {4, 5}}, {1}},
      {{2, 3}, {{2, 4}, {3, 4}}},
  };
  const std::vector<std::vector<Cluster>> faults = {
      failing,
      {{{1}, {{1, 1}}}},   // an empty span
      {{{4}, {{4, 6}}}},   // past the last word
      {{{4}, {{-1, 1}}}},  // before the first
      {{{3}, {{0, 1}}, {3}}},  // a zero head outside its span's sentence
  };
  for (const auto& clusters : faults) {
    expect_error<CorefModelError>([&] { store(doc, clusters); }, "coref span crossed a sentence boundary");
    EXPECT_EQ(doc.to_conll(), conllu);
    EXPECT_EQ(chains_of(doc), chains);
    EXPECT_EQ(doc.storage()->word_count(), 6u);
  }
}

TEST(CorefDocuments, ADocumentWithoutWordsLosesItsChains) {
  // Chains set before on the build's own empty word go; the empty word stays.
  SentenceSpec sentence = sentence_spec({});
  sentence.empty_words = {empty_word_spec(0, 1, "pro")};
  Document doc("", {sentence});
  const WordPosition zero{0, 1};
  doc.set_coref({CorefChain(0, {CorefMention(0, zero, zero)}, "pro")});
  EXPECT_TRUE(gather_coref_words(*doc.storage()).words.empty());
  store(doc, {});
  EXPECT_TRUE(chains_of(doc).empty());
  EXPECT_EQ(conllu_ids(doc), "0.1 ");
}

}  // namespace
}  // namespace corvane
