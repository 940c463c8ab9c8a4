/*
 * Checks the CoNLL-U text written for documents built from SentenceSpec records, both whole
 * (Document and Sentence to_conll) and one word line or MISC field at a time. rich_document
 * supplies a two-sentence fixture, and texts_from_conllu reads the written lines back through
 * normalize_misc_spacing to show that token whitespace survives. The remaining tests pin the order
 * of stored and generated comment lines, where empty words land among regular words, and how
 * line-breaking characters and tabs become spaces in values or escapes in SpacesAfter.
 */
#include "core/conllu_writer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/misc_spacing.h"
#include "document_fixtures.h"

namespace corvane {
namespace {

using testing::empty_word_spec;
using testing::sentence_spec;
using testing::token_spec;
using testing::word_spec;

// "Vamos al<TAB>mar!  " with a multi-word token, empty words before the first token and inside
// the sentence, morphemes, and whitespace that only MISC can carry; then a sentence whose
// identifier and text hold line breaks.
Document rich_document() {
  SentenceSpec first;
  // Stored comments come before the generated sent_id and text lines.
  first.comments = {"# newdoc id = d1"};
  // Offsets count code points in the document text, and the writer takes whitespace from them:
  // "al" ends at 8 and "mar" starts at 9, giving SpacesAfter of a TAB; "mar" ends where "!"
  // starts, giving SpaceAfter=No; "!" ends at 13 of 15, leaving two spaces.
  TokenSpec vamos = token_spec(1, "Vamos", 0, 5);
  WordSpec& verb = vamos.words[0];
  verb.lemma = "ir";
  verb.upos = "VERB";
  verb.feats = "Mood=Ind";
  verb.head = 0;
  verb.deprel = "root";
  // Morphemes are joined with commas into a Morphemes entry at the end of the word's MISC.
  verb.morphemes = {"va", "mos"};
  TokenSpec al = token_spec(2, "al", 6, 8);
  // An id_end past id_start makes this a range token, written as a 2-3 line ahead of its own
  // words.
  al.id_end = 3;
  al.misc = "MWT=Yes";
  al.words = {word_spec(2, "a"), word_spec(3, "el")};
  // Written as an underscore, like an absent lemma.
  al.words[1].lemma = "";  // present but empty
  first.tokens = {vamos, al, token_spec(4, "mar", 9, 12), token_spec(5, "!", 12, 13)};
  WordSpec dropped = empty_word_spec(3, 1, "PRO");
  dropped.misc = "Gloss=it";
  // Listed after 3.1, this 0.1 word is held back behind it, because empty words are written in
  // listed order, so 0.1 follows 3.1 instead of preceding token 1.
  first.empty_words = {dropped, empty_word_spec(0, 1, "_")};

  // The CR in the identifier and the LF in the text come out as spaces in their comment lines.
  SentenceSpec second = sentence_spec({"x"});
  second.sent_id = "s\r2";
  second.text = "two\nlines";
  return Document("Vamos al\tmar!  ", {first, second});
}

// Sentences are separated by one blank line and the last word line has no trailing newline; the
// first sentence has no stored identifier, so its index 0 is written as its sent_id.
TEST(ConllU, RichDocumentBytes) {
  const std::string expected =
      "# newdoc id = d1\n"
      "# sent_id = 0\n"
      "# text = Vamos al\tmar!\n"
      "1\tVamos\tir\tVERB\t_\tMood=Ind\t0\troot\t_\tMorphemes=va,mos\n"
      "2-3\tal\t_\t_\t_\t_\t_\t_\t_\tMWT=Yes|SpacesAfter=\\t\n"
      "2\ta\t_\t_\t_\t_\t_\t_\t_\t_\n"
      "3\tel\t_\t_\t_\t_\t_\t_\t_\t_\n"
      "3.1\tPRO\t_\t_\t_\t_\t_\t_\t_\tGloss=it\n"
      "0.1\t_\t_\t_\t_\t_\t_\t_\t_\t_\n"
      "4\tmar\t_\t_\t_\t_\t_\t_\t_\tSpaceAfter=No\n"
      "5\t!\t_\t_\t_\t_\t_\t_\t_\tSpacesAfter=\\s\\s\n"
      "\n"
      "# sent_id = s 2\n"
      "# text = two lines\n"
      "1\tx\t_\t_\t_\t_\t_\t_\t_\t_";
  EXPECT_EQ(rich_document().to_conll(), expected);
}

// Rebuilds each sentence's text from its CoNLL-U lines alone: the form of every range line and
// of every word outside a range, followed by the whitespace that its MISC gives.
std::vector<std::string> texts_from_conllu(const std::string& conllu) {
  // One entry per sentence: the first is open from the start and each blank line opens the next.
  std::vector<std::string> texts(1);
  std::istringstream lines(conllu);
  std::string line;
  int range_end = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      texts.emplace_back();
      // Word ids start over in each sentence, so a range from the previous sentence must not hide
      // words here.
      range_end = 0;
      continue;
    }
    if (line[0] == '#') continue;
    std::vector<std::string> columns;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) columns.push_back(field);
    const std::string& id = columns[0];
    // Empty words, with ids such as 3.1, add nothing to the surface text.
    if (id.find('.') != std::string::npos) continue;
    const auto dash = id.find('-');
    // A word whose id is at most the last id of the latest range line sits inside a multi-word
    // token whose form was already added.
    if (dash == std::string::npos && std::stoi(id) <= range_end) continue;
    // For a range line such as 2-3, remember 3 as the last word it covers.
    if (dash != std::string::npos) range_end = std::stoi(id.substr(dash + 1));
    TokenSpec token;
    // A MISC of underscore means none, so the scratch token keeps its defaults;
    // normalize_misc_spacing then derives spaces_before and spaces_after from the MISC, which
    // gives the plain "x" its one trailing space.
    if (columns[9] != "_") token.misc = columns[9];
    normalize_misc_spacing(token);
    texts.back() += token.spaces_before + columns[1] + token.spaces_after;
  }
  return texts;
}

// The first sentence comes back as the whole document text, trailing two spaces included.
TEST(ConllU, TokenWhitespaceSurvivesTheRoundTrip) {
  EXPECT_EQ(texts_from_conllu(rich_document().to_conll()),
            (std::vector<std::string>{"Vamos al\tmar!  ", "x "}));

  SentenceSpec spaced = sentence_spec({"a", "b", "c"});
  // A no-break space followed by a pipe, the MISC separator, must come back unchanged.
  spaced.tokens[0].spaces_before = "\xC2\xA0|";
  spaced.tokens[0].spaces_after = "\r\n";
  spaced.tokens[1].spaces_after = "";
  spaced.tokens[2].words[0].misc = "Gloss=c";
  // A single backslash, written doubled, as the MISC expectation below shows.
  spaced.tokens[2].spaces_after = "\\";
  const Document doc("", {spaced});
  EXPECT_EQ(texts_from_conllu(doc.to_conll()), std::vector<std::string>{"\xC2\xA0|a\r\nbc\\"});
  // The word's own MISC entry comes first and the spacing entry after it.
  EXPECT_EQ(conllu_misc_field(*doc.storage(), 2), "Gloss=c|SpacesAfter=\\\\");
}

TEST(ConllU, CommentsAndGeneratedLines) {
  SentenceSpec stored_id = sentence_spec({"Hi"});
  // A comment starting "# sent_id" counts as a stored identifier even without "=", so no sent_id
  // line is generated; the line break in the second comment becomes a space, and the generated
  // text line follows the stored comments.
  stored_id.comments = {"# sent_id abc", "# note\nwith a break"};
  stored_id.text = "Hi there";
  SentenceSpec stored_text = sentence_spec({"Hi"});
  // With this comment and no text given, no "# text" line is written, and the generated identifier
  // follows the stored comment.
  stored_text.comments = {"# text_en = Hi"};
  stored_text.sent_id = "x";
  SentenceSpec bare;  // no tokens, no empty words
  bare.sent_id = "b";
  const Document doc("", {stored_id, stored_text, bare});
  const auto sentences = doc.sentences();
  EXPECT_EQ(sentences.at(0).to_conll(),
            "# sent_id abc\n# note with a break\n# text = Hi there\n1\tHi\t_\t_\t_\t_\t_\t_\t_\t_");
  EXPECT_EQ(sentences.at(1).to_conll(),
            "# text_en = Hi\n# sent_id = x\n1\tHi\t_\t_\t_\t_\t_\t_\t_\t_");
  // A sentence without words or empty words gives only its comment lines, each ending in a
  // newline, and an empty document gives the empty string.
  EXPECT_EQ(sentences.at(2).to_conll(), "# sent_id = b\n");
  EXPECT_EQ(Document().to_conll(), "");

  // A sentence at index 4 without comments or identifier.
  SentenceSpec hi = sentence_spec({"Hi", "there"});
  hi.text = "Hi there";
  const Document fifth("", std::vector<SentenceSpec>(5, hi));
  // With the stored identifier marked absent, the writer falls back to the sentence index, 4.
  fifth.storage()->sentence_sent_id[4] = kAbsentString;
  EXPECT_TRUE(
      fifth.sentences().at(4).to_conll().starts_with("# sent_id = 4\n# text = Hi there\n1\t"));
}

TEST(ConllU, EmptyWordPlacement) {
  // empty_words lists (id, empty_index) pairs in stored order, tokens is the number of plain words
  // w1 to wN, and ids are the expected first columns.
  struct Case {
    std::vector<std::pair<int, int>> empty_words;
    int tokens;
    std::vector<std::string> ids;
  };
  // After each word the writer emits listed empty words as long as the next one's id is at most
  // that word's id, and id 0 goes before word 1; one that waits holds back all listed after it.
  // For 3.1 then 1.1 with four tokens, 3.1 waits past words 1 and 2, then both follow word 3.
  const Case cases[] = {
      {{{2, 1}}, 3, {"1", "2", "2.1", "3"}},
      {{{0, 1}}, 2, {"0.1", "1", "2"}},
      {{{5, 1}}, 3, {"1", "2", "3", "5.1"}},
      {{{3, 1}, {1, 1}}, 4, {"1", "2", "3", "3.1", "1.1", "4"}},
      {{{3, 1}, {1, 1}, {0, 1}}, 2, {"1", "2", "3.1", "1.1", "0.1"}},
  };
  // Renders one sentence and returns the first column of each non-comment line.
  const auto written_ids = [](const SentenceSpec& sentence) {
    const std::string block = Document("", {sentence}).to_conll();
    std::vector<std::string> ids;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);)
      if (line[0] != '#') ids.push_back(line.substr(0, line.find('\t')));
    return ids;
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (int i = 1; i <= c.tokens; ++i) texts.push_back("w" + std::to_string(i));
    SentenceSpec sentence = sentence_spec(texts);
    for (const auto& [id, index] : c.empty_words)
      sentence.empty_words.push_back(empty_word_spec(id, index, "e"));
    sentence.sent_id = "s";
    EXPECT_EQ(written_ids(sentence), c.ids);
  }
  // Inside a multi-word token of three words: an empty word after each of its first two.
  SentenceSpec sentence;
  sentence.sent_id = "s";
  TokenSpec first = token_spec(1, "a", 0, 1);
  TokenSpec multi = token_spec(2, "bcd", 2, 5);
  multi.id_end = 4;
  multi.words = {word_spec(2, "b"), word_spec(3, "c"), word_spec(4, "d")};
  sentence.tokens = {first, multi, token_spec(5, "e", 6, 7)};
  sentence.empty_words = {empty_word_spec(3, 1, "x"), empty_word_spec(2, 1, "y"),
                          empty_word_spec(4, 1, "z")};
  // After word 2 the next listed empty word is 3.1, which waits; after word 3 both 3.1 and 2.1
  // come out, then 4.1 follows word 4 even inside the range.
  EXPECT_EQ(written_ids(sentence),
            (std::vector<std::string>{"1", "2-4", "2", "3", "3.1", "2.1", "4", "4.1", "5"}))
      << "the stored order holds 2.1 back behind 3.1";
  // In id order each empty word follows its own word.
  sentence.empty_words = {empty_word_spec(2, 1, "y"), empty_word_spec(3, 1, "x")};
  EXPECT_EQ(written_ids(sentence),
            (std::vector<std::string>{"1", "2-4", "2", "2.1", "3", "3.1", "4", "5"}));
}

TEST(ConllU, LineBreaksAndTabsInsideValuesBecomeSpaces) {
  SentenceSpec sentence = sentence_spec({"a\tb", "c"});
  sentence.tokens[0].words[0].lemma = "x\ny";
  // The CR falls on byte 8, the first byte of a second eight-byte block.
  sentence.tokens[0].words[0].feats = "Abcdefgh\rIjklmnop";
  sentence.tokens[0].words[0].misc = "Gloss=p\tq";
  sentence.tokens[0].words[0].morphemes = {"a\r", "b"};
  sentence.tokens[1].id_end = 3;
  sentence.tokens[1].text = "c\nd";
  sentence.tokens[1].misc = "Note=\t";
  sentence.tokens[1].words = {word_spec(2, "c"), word_spec(3, "d")};
  // A stored "# text = " comment replaces the generated text line; it keeps its TAB while its line
  // break becomes a space.
  sentence.comments = {"# text = a\tb c\nd"};
  const std::string conllu = Document("", {sentence}).to_conll();
  EXPECT_EQ(conllu,
            "# text = a\tb c d\n"
            "# sent_id = 0\n"
            "1\ta b\tx y\t_\t_\tAbcdefgh Ijklmnop\t_\t_\t_\tGloss=p q|Morphemes=a ,b\n"
            "2-3\tc d\t_\t_\t_\t_\t_\t_\t_\tNote= \n"
            "2\tc\t_\t_\t_\t_\t_\t_\t_\t_\n"
            "3\td\t_\t_\t_\t_\t_\t_\t_\t_");
}

// Every character at which a reader splitting lines as Python's str.splitlines() does would
// end a line: inside comments, the generated text and identifier and every column it is written
// as a space, and inside the whitespace of a token it is escaped; a TAB stays inside comments.
TEST(ConllU, NoLineBreakingCharacterIsWrittenRaw) {
  // Each break's SpacesAfter escape sits at the same index in the table below.
  const char* const breaks[] = {"\n", "\v", "\f", "\r", "\x1C", "\x1D", "\x1E",
                                "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  const char* const escapes[] = {"\\n", "\\u000B", "\\u000C", "\\r", "\\u001C", "\\u001D",
                                 "\\u001E", "\\u0085", "\\u2028", "\\u2029"};
  for (std::size_t i = 0; i < std::size(breaks); ++i) {
    const std::string b = breaks[i];
    SentenceSpec sentence = sentence_spec({"a" + b + "b", "c"});
    sentence.comments = {"# note = x" + b + "\ty"};
    sentence.sent_id = "s" + b;
    sentence.text = "a" + b + "b c" + b;
    WordSpec& word = sentence.tokens[0].words[0];
    // Every column but HEAD gets the break; with no head, HEAD stays an underscore.
    word.lemma = word.upos = word.xpos = word.feats = word.deprel = word.deps = "v" + b + "w";
    word.misc = "Gloss=g" + b + "h";
    word.morphemes = {"m" + b, "n"};
    // Only in the token's whitespace is the break escaped instead of turned into a space; MISC
    // holds the word's entry, then SpacesAfter, then Morphemes.
    sentence.tokens[0].spaces_after = b;
    sentence.tokens[1].id_end = 3;
    sentence.tokens[1].text = "c" + b + "d";
    sentence.tokens[1].misc = "Note=" + b;
    sentence.tokens[1].words = {word_spec(2, "c" + b), word_spec(3, "d")};
    sentence.empty_words = {empty_word_spec(3, 1, "e" + b)};
    const std::string conllu = Document("", {sentence}).to_conll();
    const std::string e = escapes[i];
    EXPECT_EQ(conllu,
              "# note = x \ty\n"
              "# sent_id = s \n"
              "# text = a b c \n"
              "1\ta b\tv w\tv w\tv w\tv w\t_\tv w\tv w\tGloss=g h|SpacesAfter=" + e +
                  "|Morphemes=m ,n\n"
              "2-3\tc d\t_\t_\t_\t_\t_\t_\t_\tNote= \n"
              "2\tc \t_\t_\t_\t_\t_\t_\t_\t_\n"
              "3\td\t_\t_\t_\t_\t_\t_\t_\t_\n"
              "3.1\te \t_\t_\t_\t_\t_\t_\t_\t_")
        << i;
  }
}

// Values are scanned eight bytes at a time: each character is found (or left alone) at every
// position of those words, and values that only look alike (a neighbour of U+2028, U+001F, a
// no-break space) are copied.
TEST(ConllU, LineBreaksAreFoundAtEveryPositionOfAValue) {
  // A character and what is written for it: breaks become a space, while lookalikes and a lone
  // lead byte are copied unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"\n", " "},         {"\v", " "},           {"\x1E", " "},       {"\xC2\x85", " "},
      {"\xE2\x80\xA9", " "}, {"\xE2\x80\xAA", "\xE2\x80\xAA"}, {"\x1F", "\x1F"},
      {"\xC2\xA0", "\xC2\xA0"}, {"\xE2\x80\x9C", "\xE2\x80\x9C"}, {"\xC2", "\xC2"}};
  for (const auto& [character, written] : cases) {
    for (std::size_t position = 0; position < 20; ++position) {
      // Positions 0 to 19 put the character at every byte offset of two eight-byte blocks and into
      // a third, so multi-byte characters also straddle a block boundary; position % 7 varies the
      // bytes after it from none to six.
      const std::string before(position, 'x');
      const std::string after(position % 7, 'y');
      const Document doc("", {sentence_spec({before + character + after})});
      std::string line;
      write_conllu_word_line(*doc.storage(), 0, line);
      // The form ends at the first TAB after the "1" and its TAB, so only the ID and FORM columns
      // are compared.
      EXPECT_EQ(line.substr(0, line.find('\t', 2)), "1\t" + before + written + after)
          << position;
    }
  }
}

TEST(ConllU, WordColumns) {
  SentenceSpec sentence = sentence_spec({"_", "b"});
  // A form of underscore is written as it is; the word's SpaceAfter=No stays ahead of Morphemes.
  sentence.tokens[0].words[0].misc = "SpaceAfter=No";
  sentence.tokens[0].words[0].morphemes = {"a", "b"};
  // The build accepts a negative head, and it is written as that number.
  sentence.tokens[1].words[0].head = -3;
  const Document doc("", {sentence});
  EXPECT_EQ(conllu_misc_field(*doc.storage(), 0), "SpaceAfter=No|Morphemes=a,b");
  std::string line;
  write_conllu_word_line(*doc.storage(), 0, line);
  EXPECT_EQ(line, "1\t_\t_\t_\t_\t_\t_\t_\t_\tSpaceAfter=No|Morphemes=a,b");
  line.clear();
  write_conllu_word_line(*doc.storage(), 1, line);
  EXPECT_EQ(line, "2\tb\t_\t_\t_\t_\t-3\t_\t_\t_");
  // The largest 64-bit unsigned value needs all twenty digits.
  EXPECT_EQ(format_decimal(18446744073709551615u), "18446744073709551615");
}

}  // namespace
}  // namespace corvane
