/*
 * Checks how Document and DocumentStorage build from SentenceSpec records and what the build
 * derives or refuses. Invalid tokens, words and empty words raise std::invalid_argument with fixed
 * messages, and a failing build or rebuild leaves the storage unchanged. Sentence texts,
 * identifiers and token whitespace are filled from the document text and code-point offsets when
 * records leave them out. Empty words added after a build sit after the built ones, are listed in
 * id order and are dropped together, also across replace_sentences; text_of_records and
 * join_token_text rebuild text from the records' spacing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "core/document.h"
#include "core/records_text.h"
#include "document_fixtures.h"

namespace corvane {
namespace {

using testing::empty_word_spec;
using testing::expect_error;
using testing::sentence_spec;
using testing::token_spec;
using testing::word_spec;

// One invalid-record case: a name for the trace, an edit applied to a valid two-token sentence,
// and the exact message expected.
struct BuildFailure {
  const char* name;
  std::function<void(SentenceSpec&)> edit;
  std::string message;
};

TEST(DocumentBuilding, RejectsBadRecordsWithTheirMessages) {
  // When a token's id range and text are both wrong, the id range is reported; each empty-word
  // message ends with the id, the empty index (none when missing) and the text size.
  const BuildFailure cases[] = {
      {"token id 0", [](SentenceSpec& s) { s.tokens[0].id_start = 0; },
       "a token has an invalid ID range"},
      {"token end before start",
       [](SentenceSpec& s) { s.tokens[0].id_start = 4, s.tokens[0].id_end = 3; },
       "a token has an invalid ID range"},
      {"empty token text", [](SentenceSpec& s) { s.tokens[0].text.clear(); },
       "a token must have non-empty text"},
      {"id range before text",
       [](SentenceSpec& s) { s.tokens[0].id_start = 0, s.tokens[0].text.clear(); },
       "a token has an invalid ID range"},
      {"word id 0", [](SentenceSpec& s) { s.tokens[0].words[0].id = 0; },
       "a word must have a positive ID and non-empty text"},
      {"empty index inside a token", [](SentenceSpec& s) { s.tokens[0].words[0].empty_index = 1; },
       "a word must have a positive ID and non-empty text"},
      {"empty word text", [](SentenceSpec& s) { s.tokens[1].words[0].text.clear(); },
       "a word must have a positive ID and non-empty text"},
      {"empty word without index",
       [](SentenceSpec& s) { s.empty_words.push_back(word_spec(1, "x")); },
       "an empty word requires a nonnegative ID, positive empty index, and non-empty text; got "
       "id=1, "
       "empty_index=none, text_size=1"},
      {"empty word with negative id",
       [](SentenceSpec& s) { s.empty_words.push_back(empty_word_spec(-1, 1, "xyz")); },
       "an empty word requires a nonnegative ID, positive empty index, and non-empty text; got "
       "id=-1, "
       "empty_index=1, text_size=3"},
      {"empty word with index 0",
       [](SentenceSpec& s) { s.empty_words.push_back(empty_word_spec(2, 0, "x")); },
       "an empty word requires a nonnegative ID, positive empty index, and non-empty text; got "
       "id=2, "
       "empty_index=0, text_size=1"},
      {"empty word without text",
       [](SentenceSpec& s) { s.empty_words.push_back(empty_word_spec(2, 1, "")); },
       "an empty word requires a nonnegative ID, positive empty index, and non-empty text; got "
       "id=2, "
       "empty_index=1, text_size=0"},
      {"duplicate empty word",
       [](SentenceSpec& s) {
         s.empty_words.push_back(empty_word_spec(1, 1, "x"));
         // Same id and empty index as the previous word; the differing text does not matter.
         s.empty_words.push_back(empty_word_spec(1, 1, "y"));
       },
       "an empty word ID is duplicated within a sentence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so only its own fault is present.
    SentenceSpec sentence = sentence_spec({"a", "b"});
    c.edit(sentence);
    expect_error<std::invalid_argument>([&] { Document("", {sentence}); }, c.message);
  }
}

TEST(DocumentBuilding, SentenceTextsAndIdentifiers) {
  SentenceSpec sliced = sentence_spec({"Hello", "world"});
  // Offsets 0 and 5 span the first five code points of the document text, so this sentence's text
  // is sliced as "Hello".
  sliced.tokens[0].start_char = 0;
  sliced.tokens[1].end_char = 5;
  SentenceSpec joined = sentence_spec({"New", "York"});
  SentenceSpec given = sentence_spec({"x"});
  given.text = "";
  given.sent_id = "s-9";
  SentenceSpec bare;  // neither text nor tokens
  const Document doc("Hello world", {sliced, joined, given, bare});

  const auto sentences = doc.sentences();
  ASSERT_EQ(sentences.size(), 4u);
  EXPECT_EQ(sentences.at(0).text(), "Hello");
  EXPECT_EQ(sentences.at(1).text(), "New York");  // joined by the default spacing
  EXPECT_EQ(sentences.at(2).text(), "");
  EXPECT_EQ(doc.storage()->sentence_text[2], 0u);  // a given empty text is stored, not absent
  // With neither text nor tokens, the text stays absent.
  EXPECT_EQ(doc.storage()->sentence_text[3], kAbsentString);
  // A sentence without a stored identifier gets its index as one.
  EXPECT_EQ(sentences.at(1).sent_id(), "1");
  EXPECT_EQ(sentences.at(2).sent_id(), "s-9");
  EXPECT_EQ(sentences.at(3).sent_id(), "3");
}

TEST(DocumentBuilding, TokensKeepTheirWordRecordsAsGiven) {
  SentenceSpec sentence;
  // A token may hold no words at all.
  TokenSpec wordless = token_spec(1, "a");
  wordless.words.clear();
  TokenSpec two_words = token_spec(2, "bc", 4, 9);
  two_words.words = {word_spec(2, "b"), word_spec(3, "c")};
  two_words.words[1].end_char = 9;
  TokenSpec inherits = token_spec(4, "d", 4, 9);
  sentence.tokens = {wordless, two_words, inherits};
  const Document doc("", {sentence});

  const auto tokens = doc.iter_tokens();
  EXPECT_EQ(tokens.at(0).words().size(), 0u);
  EXPECT_EQ(tokens.at(1).id_range(), std::make_pair(2, 2));  // ids are not compared with words
  const auto pair = tokens.at(1).words();
  ASSERT_EQ(pair.size(), 2u);
  // The words of a multi-word token take no offsets from it: only the end set on "c" is reported.
  EXPECT_EQ(pair.at(0).start_char(), std::nullopt);
  EXPECT_EQ(pair.at(0).end_char(), std::nullopt);
  EXPECT_EQ(pair.at(1).end_char(), 9);
  // The single word of "d" reports its token's offsets, 4 and 9.
  EXPECT_EQ(tokens.at(2).words().at(0).start_char(), 4);
  EXPECT_EQ(tokens.at(2).words().at(0).end_char(), 9);
  // Only b, c and d count; the wordless token adds nothing.
  EXPECT_EQ(doc.num_words(), 3u);
}

TEST(DocumentBuilding, WhitespaceFollowsFromOffsets) {
  // Hello, two spaces, world, '!'
  SentenceSpec hello;
  // In code points: "Hello" 0 to 5, "world" 7 to 12, "!" 12 to 13 of the 13-character text.
  hello.tokens = {token_spec(1, "Hello", 0, 5), token_spec(2, "world", 7, 12),
                  token_spec(3, "!", 12, 13)};
  // Every record claims "?" before it, to show which values the text overrides.
  for (auto& token : hello.tokens) token.spaces_before = "?";
  const Document doc("Hello  world!", {hello});
  const auto tokens = doc.iter_tokens();
  // A token with both offsets gets the text from its end to the next start or the text's end: 5 to
  // 7 gives two spaces, while 12 to 12 and 13 to 13 give nothing.
  EXPECT_EQ(tokens.at(0).spaces_after(), "  ");
  EXPECT_EQ(tokens.at(1).spaces_after(), "");
  EXPECT_EQ(tokens.at(2).spaces_after(), "");
  // The first token's comes from the text before its start, offset 0 here, overriding its record's
  // "?".
  EXPECT_EQ(tokens.at(0).spaces_before(), "");
  EXPECT_EQ(tokens.at(1).spaces_before(), "?");  // only the first token's is derived

  SentenceSpec hi;
  hi.tokens = {token_spec(1, "Hi", 1, 3)};
  const Document leading(" Hi", {hi});
  // Starting at offset 1, the first token takes the leading space.
  EXPECT_EQ(leading.iter_tokens().at(0).spaces_before(), " ");
  EXPECT_EQ(leading.iter_tokens().at(0).spaces_after(), "");

  // Tokens with unusable offsets keep their record values.
  SentenceSpec partial;
  // The second token ends before it starts, so its record's spaces_after is kept.
  partial.tokens = {token_spec(1, "ab", 0, 2), token_spec(2, "cd", 5, 3)};
  partial.tokens[1].spaces_after = "\t";
  const Document kept("ab cd", {partial});
  EXPECT_EQ(kept.iter_tokens().at(1).spaces_after(), "\t");

  // A next start beyond the text cannot be sliced.
  SentenceSpec beyond;
  // Slicing from 2 up to the next start, 9, runs past the five-code-point text, and the build
  // raises std::out_of_range.
  beyond.tokens = {token_spec(1, "ab", 0, 2), token_spec(2, "cd", 9, 11)};
  expect_error<std::out_of_range>([&] { Document("ab cd", {beyond}); },
                                  "code point slice is outside the document");
}

TEST(DocumentBuilding, EmptyWordsAreAddedAndRemovedAsAGroup) {
  SentenceSpec sentence = sentence_spec({"a", "b", "c"});
  sentence.empty_words.push_back(empty_word_spec(2, 1, "given"));
  Document doc("", {sentence, sentence_spec({"d"})});
  DocumentStorage& storage = *doc.storage();
  // Three regular words here and one in the second sentence make 4; the given empty word brings
  // the built count to 5.
  EXPECT_EQ(storage.regular_word_count, 4u);
  EXPECT_EQ(storage.built_word_count, 5u);

  WordSpec before_first = empty_word_spec(0, 1, "z");
  // add_empty_word returns the new word's index, which follows every word stored so far.
  EXPECT_EQ(storage.add_empty_word(0, before_first), 5u);
  EXPECT_EQ(storage.add_empty_word(1, empty_word_spec(1, 1, "y")), 6u);
  EXPECT_EQ(storage.word_count(), 7u);
  // num_words counts regular words only, whatever empty words are added.
  EXPECT_EQ(doc.num_words(), 4u);
  // Sentence 0 already holds the 0.1 added just above.
  expect_error<std::invalid_argument>([&] { storage.add_empty_word(0, before_first); },
                                      "an empty word ID is duplicated within a sentence");
  // Without an empty index the spec fails the same check as at build time, reported with none.
  before_first.empty_index.reset();
  expect_error<std::invalid_argument>([&] { storage.add_empty_word(0, before_first); },
                                      "an empty word requires a nonnegative ID, positive empty "
                                      "index, and non-empty text; got id=0, "
                                      "empty_index=none, text_size=1");
  // The document has only sentences 0 and 1.
  expect_error<std::out_of_range>([&] { storage.add_empty_word(2, empty_word_spec(1, 1, "x")); },
                                  "an empty word has an invalid sentence");
  EXPECT_EQ(storage.word_count(), 7u);  // failures change nothing

  // Drops every word past the built count, trims per-word columns such as word_coref with them,
  // and takes the added indices out of each sentence's list.
  storage.remove_added_empty_words();
  EXPECT_EQ(storage.word_count(), 5u);
  EXPECT_EQ(storage.word_coref.size(), 5u);
  // Index 4 is the given empty word, stored after all four regular words of both sentences.
  EXPECT_EQ(storage.sentence_empty_words[0], (std::vector<std::uint32_t>{4}));
  EXPECT_TRUE(storage.sentence_empty_words[1].empty());
  EXPECT_EQ(doc.sentences().at(0).empty_words().at(0).text(), "given");
  storage.remove_added_empty_words();  // nothing left to remove
  EXPECT_EQ(storage.word_count(), 5u);
}

TEST(DocumentBuilding, AddedEmptyWordsTakeTheirPlaceInIdOrder) {
  // The build keeps its records' order, even when it is not id order; words added afterwards
  // go before the first listed word that follows them, whatever order they come in, so that
  // the CoNLL-U writer's one pass puts each line in place.
  SentenceSpec sentence = sentence_spec({"a", "b", "c", "d", "e"});
  // The built list holds 3.1 and 4.1; the five words added below come in scrambled order and each
  // is placed before the first listed word that follows it in id order.
  sentence.empty_words = {empty_word_spec(3, 1, "given"), empty_word_spec(4, 1, "late")};
  Document doc("", {sentence});
  DocumentStorage& storage = *doc.storage();
  for (const auto& [id, empty_index] :
       std::vector<std::pair<int, int>>{{5, 1}, {1, 1}, {3, 2}, {0, 1}, {2, 1}})
    storage.add_empty_word(0, empty_word_spec(id, empty_index, "z"));
  std::vector<std::pair<int, int>> listed;
  for (std::uint32_t w : storage.sentence_empty_words[0])
    listed.emplace_back(storage.word_id[w], storage.word_empty_index[w]);
  EXPECT_EQ(listed, (std::vector<std::pair<int, int>>{
                        {0, 1}, {1, 1}, {2, 1}, {3, 1}, {3, 2}, {4, 1}, {5, 1}}));
  std::string ids;
  std::istringstream lines(doc.to_conll());
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') ids += line.substr(0, line.find('\t')) + " ";
  // With the list in id order, each empty word line follows its own word.
  EXPECT_EQ(ids, "0.1 1 1.1 2 2.1 3 3.1 3.2 4 4.1 5 5.1 ");

  // Removing the added words leaves the build's own list as it was.
  storage.remove_added_empty_words();
  listed.clear();
  for (std::uint32_t w : storage.sentence_empty_words[0])
    listed.emplace_back(storage.word_id[w], storage.word_empty_index[w]);
  EXPECT_EQ(listed, (std::vector<std::pair<int, int>>{{3, 1}, {4, 1}}));
}

TEST(DocumentBuilding, BuildTimeEmptyWordsKeepTheRecordsOrder) {
  SentenceSpec sentence = sentence_spec({"a", "b", "c"});
  // Listed as 2.1 then 1.1 and kept that way; only added words are placed by id.
  sentence.empty_words = {empty_word_spec(2, 1, "x"), empty_word_spec(1, 1, "y")};
  Document doc("", {sentence});
  const auto& listed = doc.storage()->sentence_empty_words[0];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(doc.storage()->word_id[listed[0]], 2);
  EXPECT_EQ(doc.storage()->word_id[listed[1]], 1);
}

TEST(DocumentBuilding, EmptyWordsAddedAfterABuildStayRemovableThroughARebuild) {
  // A rebuild that hands added empty words over as such: a later removal drops exactly them,
  // and adding them again (as a second coreference run would) finds no duplicate.
  Document doc("", {sentence_spec({"a", "b"}), sentence_spec({"c"})});
  // A plain build without empty words, rebuilt below.
  DocumentStorage& storage = *doc.storage();
  SentenceSpec first = sentence_spec({"a", "b"});
  first.empty_words.push_back(empty_word_spec(1, 1, "given"));
  // added_empty_words are stored as added words, after the built ones, not as part of the build.
  first.added_empty_words.push_back(empty_word_spec(2, 1, "zero"));
  SentenceSpec second = sentence_spec({"c"});
  second.added_empty_words.push_back(empty_word_spec(0, 1, "other"));
  // Three regular words; the given 1.1 makes the built count 4; "zero" and "other" take indices 4
  // and 5.
  storage.replace_sentences({first, second});
  EXPECT_EQ(storage.regular_word_count, 3u);
  EXPECT_EQ(storage.built_word_count, 4u);
  EXPECT_EQ(storage.word_count(), 6u);
  // Sentence 0 lists the given word 3 and the added word 4; sentence 1 lists word 5.
  EXPECT_EQ(storage.sentence_empty_words[0], (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(storage.sentence_empty_words[1], (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(doc.sentences().at(0).empty_words().at(1).text(), "zero");

  storage.remove_added_empty_words();
  EXPECT_EQ(storage.word_count(), 4u);
  EXPECT_EQ(storage.sentence_empty_words[0], (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(storage.sentence_empty_words[1].empty());
  // Re-adding 2.1 finds no duplicate and takes index 4 again, the first past the built words.
  EXPECT_EQ(storage.add_empty_word(0, empty_word_spec(2, 1, "zero")), 4u);

  // Added empty words are checked like any other: a duplicate fails the whole rebuild.
  SentenceSpec clash = first;
  // Duplicates the given 1.1 in the same sentence.
  clash.added_empty_words.push_back(empty_word_spec(1, 1, "again"));
  expect_error<std::invalid_argument>([&] { storage.replace_sentences({clash, second}); },
                                      "an empty word ID is duplicated within a sentence");
  // Still 5, the four built words plus the re-added 2.1, so the failed rebuild changed nothing.
  EXPECT_EQ(storage.word_count(), 5u);
}

TEST(DocumentBuilding, ReplaceSentencesKeepsTextAndLanguageAndDropsTheRest) {
  SentenceSpec sentence = sentence_spec({"Ann", "sleeps"});
  // Gives one single-token PER entity.
  sentence.tokens[0].ner = "S-PER";
  Document doc("Ann sleeps", {sentence});
  doc.set_lang("en");
  // Constituency and coreference are set so the rebuild can be shown to clear them.
  doc.sentences().at(0).set_constituency(ConstituencyTree("S", {ConstituencyTree("Ann")}));
  doc.set_coref({CorefChain(0, {CorefMention(0, {0}, {1})}, "Ann")});
  ASSERT_EQ(doc.ents().size(), 1u);

  SentenceSpec rebuilt = sentence_spec({"Ann", "sleeps"});
  // Entities are derived anew from the rebuilt tokens' tags, so the one entity becomes ACT.
  rebuilt.tokens[1].ner = "S-ACT";
  doc.storage()->replace_sentences({rebuilt});
  EXPECT_EQ(doc.text(), "Ann sleeps");
  EXPECT_EQ(doc.lang(), "en");
  EXPECT_EQ(doc.sentences().at(0).constituency(), std::nullopt);
  EXPECT_TRUE(doc.coref().empty());
  EXPECT_TRUE(doc.iter_words().at(0).coref_chains().empty());
  ASSERT_EQ(doc.ents().size(), 1u);
  EXPECT_EQ(doc.ents().at(0).type(), "ACT");

  // A failing rebuild leaves the document as it was.
  SentenceSpec bad = sentence_spec({"x"});
  bad.tokens[0].id_start = 0;
  // An id_start of 0 is rejected, as in the build failures above.
  expect_error<std::invalid_argument>([&] { doc.storage()->replace_sentences({bad}); },
                                      "a token has an invalid ID range");
  EXPECT_EQ(doc.ents().at(0).type(), "ACT");
  EXPECT_EQ(doc.num_tokens(), 2u);
}

TEST(DocumentBuilding, AppendingToABuiltStorageIsRefusedAndChangesNothing) {
  Document doc("Ann sleeps", {sentence_spec({"Ann", "sleeps"})});
  // Appending works only on a storage without sentences; here one is built, so std::logic_error is
  // raised and the sentence, its two tokens and its words stay.
  expect_error<std::logic_error>(
      [&] { doc.storage()->append_sentences({sentence_spec({"more"})}); },
      "sentences can only be appended to an empty document");
  EXPECT_EQ(doc.sentences().size(), 1u);
  EXPECT_EQ(doc.num_tokens(), 2u);
  EXPECT_EQ(doc.sentences().at(0).words().size(), 2u);
}

TEST(DocumentBuilding, TextOfRecordsJoinsEveryTokenWithItsSpacing) {
  // "\xC2\xA0Él dijo:\t«no» 😀\n\n" read back from records: offsets count code points, the
  // first token carries what comes before it and the last one what comes after it.
  SentenceSpec first = sentence_spec({"\xC3\x89l", "dijo", ":", "\xC2\xABno\xC2\xBB"});
  first.tokens[0].spaces_before = "\xC2\xA0";
  first.tokens[1].spaces_after = "";
  first.tokens[2].spaces_after = "\t";
  SentenceSpec second = sentence_spec({"\xF0\x9F\x98\x80"});
  second.tokens[0].spaces_after = "\n\n";
  const std::string text = "\xC2\xA0\xC3\x89l dijo:\t\xC2\xABno\xC2\xBB \xF0\x9F\x98\x80\n\n";
  EXPECT_EQ(text_of_records({first, second}), text);

  // Code points of that text: the no-break space is 0, "Él" 1 to 3, "dijo" 4 to 8, ":" 8 to 9, the
  // TAB 9, "«no»" 10 to 14, a space 14, the emoji 15 to 16, then two newlines.
  const std::pair<std::int32_t, std::int32_t> offsets[] = {
      {1, 3}, {4, 8}, {8, 9}, {10, 14}, {15, 16}};
  std::vector<TokenSpec*> tokens;
  for (auto* sentence : {&first, &second})
    for (TokenSpec& token : sentence->tokens) tokens.push_back(&token);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    tokens[i]->start_char = offsets[i].first;
    if (i != 2) tokens[i]->end_char = offsets[i].second;  // one offset alone is checked too
  }
  EXPECT_EQ(text_of_records({first, second}), text);
  // Building with the joined text slices the first sentence's text from offset 1 to 14.
  const Document doc(*text_of_records({first, second}), {first, second});
  EXPECT_EQ(doc.sentences().at(0).text(), "\xC3\x89l dijo:\t\xC2\xABno\xC2\xBB");

  // Offsets of another text: one code point off, or a token that does not keep its characters.
  for (const auto& [token, start, end, text_now] :
       {std::tuple{1, 5, 9, "dijo"}, std::tuple{3, 10, 13, "\xC2\xABno\xC2\xBB"},
        std::tuple{3, 10, 1014, "<UNK>"}, std::tuple{0, -1, 3, "\xC3\x89l"}}) {
    SentenceSpec changed = first;
    changed.tokens[token].start_char = start;
    changed.tokens[token].end_char = end;
    changed.tokens[token].text = text_now;
    EXPECT_EQ(text_of_records({changed, second}), std::nullopt) << token << " " << start;
  }
  // A later token's spaces_before follows the earlier token's spaces_after; nothing at all
  // gives the empty text.
  SentenceSpec spaced = sentence_spec({"a", "b"});
  // The default space after "a" and the TAB before "b" join as a space then a TAB.
  spaced.tokens[1].spaces_before = "\t";
  spaced.tokens[1].spaces_after = "";
  EXPECT_EQ(text_of_records({spaced}), "a \tb");
  // After a token with both offsets the build would take the whitespace from the text up to the
  // next start (or the end): a next token without a start, or with spaces_before, gets no text.
  spaced.tokens[0].start_char = 0;
  // With both offsets on "a", the whitespace after it would come from the text up to the start of
  // "b", which is missing.
  spaced.tokens[0].end_char = 1;
  EXPECT_EQ(text_of_records({spaced}), std::nullopt);
  spaced.tokens[1].start_char = 3;
  // With "b" at 3, its spaces_before still conflicts with whitespace taken from offsets.
  EXPECT_EQ(text_of_records({spaced}), std::nullopt);
  spaced.tokens[1].spaces_before.clear();
  spaced.tokens[0].spaces_after = " \t";
  // "a" at 0 to 1 and "b" at 3 leave two code points between them, matching the space and TAB
  // after "a".
  EXPECT_EQ(text_of_records({spaced}), "a \tb");
  spaced.tokens[1].start_char.reset();
  // Without the start of "b", the whitespace after "a" cannot be placed.
  EXPECT_EQ(text_of_records({spaced}), std::nullopt);
  spaced.tokens[0].end_char.reset();  // one offset: the build takes nothing from the text
  EXPECT_EQ(text_of_records({spaced}), "a \tb");
  // No sentences and a sentence without tokens both give the empty string.
  EXPECT_EQ(text_of_records({}), "");
  EXPECT_EQ(text_of_records({SentenceSpec()}), "");
}

TEST(DocumentBuilding, JoinedTextPutsTheSpacesAfterThenTheSpacesBeforeBetweenTokens) {
  // join_token_text(first, end) covers tokens first to end - 1 and puts each earlier token's
  // spaces_after, then the next one's spaces_before, between them.
  SentenceSpec sentence = sentence_spec({"a", "b", "c", "d"});
  sentence.tokens[0].spaces_before = "<";  // before the run: never part of it
  sentence.tokens[0].spaces_after = "\t";
  sentence.tokens[1].spaces_after = "";
  sentence.tokens[2].spaces_before = "~";
  sentence.tokens[2].spaces_after = "\xC2\xA0";
  sentence.tokens[3].spaces_after = ">";  // after the run: never part of it
  const Document doc("", {sentence});
  const struct {
    std::uint32_t first, end;
    std::string text;
  } cases[] = {{0, 4, "a\tb~c\xC2\xA0" "d"}, {1, 3, "b~c"}, {0, 1, "a"}, {3, 4, "d"}, {2, 2, ""}};
  for (const auto& c : cases)
    EXPECT_EQ(doc.storage()->join_token_text(c.first, c.end), c.text) << c.first << "-" << c.end;
  // The sentence text equals the join over all four tokens.
  EXPECT_EQ(doc.sentences().at(0).text(), "a\tb~c\xC2\xA0" "d");
}

}  // namespace
}  // namespace corvane
