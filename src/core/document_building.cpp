#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/document_storage.h"

namespace corvane {

namespace {

std::int32_t offset_or_absent(const std::optional<std::int32_t>& value) {
  return value ? *value : kAbsentOffset;
}

std::uint8_t bool_or_absent(const std::optional<bool>& value) {
  return value ? static_cast<std::uint8_t>(*value) : kAbsentBool;
}

std::uint32_t index32(std::uint64_t count) { return static_cast<std::uint32_t>(count); }

}  // namespace

// Appends one word to every per-word column. Strings are interned before any column grows, so
// a full pool leaves the columns as they were.
static std::uint32_t append_word(DocumentStorage& s, std::uint32_t sentence, std::uint32_t token,
                                 std::int32_t empty_index, const WordSpec& w,
                                 std::int32_t start_char, std::int32_t end_char) {
  const PoolId text = s.pool.intern(w.text);
  const PoolId lemma = s.pool.intern_optional(w.lemma);
  const PoolId upos = s.pool.intern_optional(w.upos);
  const PoolId xpos = s.pool.intern_optional(w.xpos);
  const PoolId feats = s.pool.intern_optional(w.feats);
  const PoolId deprel = s.pool.intern_optional(w.deprel);
  const PoolId deps = s.pool.intern_optional(w.deps);
  const PoolId misc = s.pool.intern_optional(w.misc);
  std::vector<PoolId> morphemes = s.pool.intern_all(w.morphemes);

  const auto index = index32(s.word_count());
  s.word_sentence.push_back(sentence);
  s.word_token.push_back(token);
  s.word_id.push_back(w.id);
  s.word_empty_index.push_back(empty_index);
  s.word_text.push_back(text);
  s.word_lemma.push_back(lemma);
  s.word_upos.push_back(upos);
  s.word_xpos.push_back(xpos);
  s.word_feats.push_back(feats);
  s.word_head.push_back(w.head ? *w.head : kAbsentInt);
  s.word_deprel.push_back(deprel);
  s.word_deps.push_back(deps);
  s.word_misc.push_back(misc);
  s.word_start_char.push_back(start_char);
  s.word_end_char.push_back(end_char);
  s.word_manual_expansion.push_back(bool_or_absent(w.manual_expansion));
  s.word_morphemes.push_back(std::move(morphemes));
  s.word_coref.emplace_back();
  return index;
}

// Sizes every column once for the records, so that the build appends without regrowing.
static void reserve_columns(DocumentStorage& s, const std::vector<SentenceSpec>& sentences) {
  std::size_t tokens = 0;
  std::size_t words = 0;
  for (const auto& sentence : sentences) {
    tokens += sentence.tokens.size();
    words += sentence.empty_words.size() + sentence.added_empty_words.size();
    for (const auto& token : sentence.tokens) words += token.words.size();
  }
  const std::size_t n = sentences.size();
  for (auto* column : {&s.sentence_first_token, &s.sentence_first_word}) column->reserve(n + 1);
  for (auto* column :
       {&s.sentence_text, &s.sentence_sent_id, &s.sentence_speaker, &s.sentence_doc_id})
    column->reserve(n);
  s.sentence_sentiment.reserve(n);
  s.sentence_comments.reserve(n);
  s.sentence_tree.reserve(n);

  for (auto* column : {&s.token_sentence, &s.token_first_word, &s.token_word_end, &s.token_text,
                       &s.token_misc, &s.token_ner, &s.token_spaces_before, &s.token_spaces_after})
    column->reserve(tokens);
  for (auto* column : {&s.token_id_start, &s.token_id_end, &s.token_start_char, &s.token_end_char})
    column->reserve(tokens);
  s.token_multi_ner.reserve(tokens);
  s.token_manual_expansion.reserve(tokens);

  for (auto* column : {&s.word_sentence, &s.word_token, &s.word_text, &s.word_lemma, &s.word_upos,
                       &s.word_xpos, &s.word_feats, &s.word_deprel, &s.word_deps, &s.word_misc})
    column->reserve(words);
  for (auto* column :
       {&s.word_id, &s.word_empty_index, &s.word_head, &s.word_start_char, &s.word_end_char})
    column->reserve(words);
  s.word_manual_expansion.reserve(words);
  s.word_morphemes.reserve(words);
  s.word_coref.reserve(words);
}

// Where an empty word joins its sentence's list. The build keeps the records' order; a word added
// later goes before the first listed word that follows it in (id, empty index) order, so that a
// list in CoNLL-U order stays in it whatever order the words arrive in (the CoNLL-U and dict
// writers place empty words in one pass over the list).
enum class EmptyWordPlacement { kAppend, kInIdOrder };

static std::uint32_t insert_empty_word(DocumentStorage& s, std::uint32_t sentence,
                                       const WordSpec& record, EmptyWordPlacement placement) {
  if (sentence >= s.sentence_count())
    throw std::out_of_range("an empty word has an invalid sentence");
  if (record.id < 0 || !record.empty_index || *record.empty_index <= 0 || record.text.empty())
    throw std::invalid_argument(
        "an empty word requires a nonnegative ID, positive empty index, and non-empty text; got "
        "id=" +
        std::to_string(record.id) + ", empty_index=" +
        (record.empty_index ? std::to_string(*record.empty_index) : std::string("none")) +
        ", text_size=" + std::to_string(record.text.size()));
  auto& listed = s.sentence_empty_words.at(sentence);
  for (std::uint32_t w : listed)
    if (s.word_id.at(w) == record.id && s.word_empty_index.at(w) == *record.empty_index)
      throw std::invalid_argument("an empty word ID is duplicated within a sentence");
  auto place = listed.end();
  if (placement == EmptyWordPlacement::kInIdOrder) {
    const std::pair<std::int32_t, std::int32_t> key{record.id, *record.empty_index};
    place = std::find_if(listed.begin(), listed.end(), [&](std::uint32_t w) {
      return std::pair{s.word_id.at(w), s.word_empty_index.at(w)} > key;
    });
  }
  // Reserving first keeps the list insertion below from failing after the word columns grew.
  const auto position = place - listed.begin();
  listed.reserve(listed.size() + 1);
  const std::uint32_t index =
      append_word(s, sentence, kNoIndex, *record.empty_index, record,
                  offset_or_absent(record.start_char), offset_or_absent(record.end_char));
  listed.insert(listed.begin() + position, index);
  return index;
}

void DocumentStorage::append_sentences(const std::vector<SentenceSpec>& sentences) {
  // The columns are built in one pass from empty; a second pass over a built storage would
  // leave the per-sentence empty-word lists out of step with the sentence columns.
  if (sentence_count() != 0 || token_count() != 0 || word_count() != 0)
    throw std::logic_error("sentences can only be appended to an empty document");
  reserve_columns(*this, sentences);
  sentence_empty_words.assign(sentences.size(), {});

  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const SentenceSpec& record = sentences[i];
    const auto sentence = index32(i);
    const auto first_token = index32(token_count());
    for (const TokenSpec& token : record.tokens) {
      if (token.id_start < 1 || token.id_end < token.id_start)
        throw std::invalid_argument("a token has an invalid ID range");
      if (token.text.empty()) throw std::invalid_argument("a token must have non-empty text");
      const auto token_index = index32(token_count());
      token_sentence.push_back(sentence);
      token_id_start.push_back(token.id_start);
      token_id_end.push_back(token.id_end);
      token_first_word.push_back(index32(word_count()));
      token_text.push_back(pool.intern(token.text));
      token_misc.push_back(pool.intern_optional(token.misc));
      token_ner.push_back(pool.intern_optional(token.ner));
      token_multi_ner.push_back(pool.intern_all(token.multi_ner));
      token_start_char.push_back(offset_or_absent(token.start_char));
      token_end_char.push_back(offset_or_absent(token.end_char));
      token_manual_expansion.push_back(bool_or_absent(token.manual_expansion));
      token_spaces_before.push_back(pool.intern(token.spaces_before));
      token_spaces_after.push_back(pool.intern(token.spaces_after));

      // A single word inherits each offset it leaves out from its token.
      const bool single = token.words.size() == 1;
      for (const WordSpec& word : token.words) {
        if (word.id < 1 || word.empty_index || word.text.empty())
          throw std::invalid_argument("a word must have a positive ID and non-empty text");
        const std::int32_t start = word.start_char ? *word.start_char
                                   : single        ? offset_or_absent(token.start_char)
                                                   : kAbsentOffset;
        const std::int32_t end = word.end_char ? *word.end_char
                                 : single      ? offset_or_absent(token.end_char)
                                               : kAbsentOffset;
        append_word(*this, sentence, token_index, kAbsentInt, word, start, end);
      }
      token_word_end.push_back(index32(word_count()));
    }
    const auto end_token = index32(token_count());
    sentence_first_token.push_back(end_token);
    sentence_first_word.push_back(index32(word_count()));

    PoolId text = kAbsentString;
    if (record.text) {
      text = pool.intern(*record.text);
    } else if (first_token < end_token) {
      const std::int32_t a = token_start_char[first_token];
      const std::int32_t b = token_end_char[end_token - 1];
      text = usable_char_range(a, b) ? pool.intern(code_points.slice(a, b))
                                     : pool.intern(join_token_text(first_token, end_token));
    }
    sentence_text.push_back(text);
    sentence_sent_id.push_back(record.sent_id ? pool.intern(*record.sent_id)
                                              : pool.intern(std::to_string(i)));
    sentence_speaker.push_back(pool.intern_optional(record.speaker));
    sentence_doc_id.push_back(pool.intern_optional(record.doc_id));
    sentence_sentiment.push_back(record.sentiment ? *record.sentiment : kAbsentInt);
    sentence_comments.push_back(pool.intern_all(record.comments));
    sentence_tree.emplace_back();
  }
  regular_word_count = word_count();

  for (std::size_t i = 0; i < sentences.size(); ++i)
    for (const WordSpec& word : sentences[i].empty_words)
      insert_empty_word(*this, index32(i), word, EmptyWordPlacement::kAppend);
  built_word_count = word_count();
  for (std::size_t i = 0; i < sentences.size(); ++i)
    for (const WordSpec& word : sentences[i].added_empty_words) add_empty_word(index32(i), word);

  // Whitespace around tokens follows from their offsets wherever those are usable.
  const std::uint64_t n = code_points.size();
  if (n > 0 && token_count() > 0) {
    const std::uint64_t tokens = token_count();
    for (std::uint64_t k = 0; k < tokens; ++k) {
      const std::int32_t a = token_start_char[k];
      const std::int32_t b = token_end_char[k];
      if (!usable_char_range(a, b)) continue;
      if (k == 0) token_spaces_before[0] = pool.intern(code_points.slice(0, a));
      std::uint64_t m = n;
      if (k + 1 < tokens && token_start_char[k + 1] != kAbsentOffset)
        m = static_cast<std::uint32_t>(token_start_char[k + 1]);  // a negative start is huge
      if (static_cast<std::uint64_t>(b) <= m)
        token_spaces_after[k] = pool.intern(code_points.slice(b, m));
    }
  }

  rebuild_entities();
}

void DocumentStorage::replace_sentences(const std::vector<SentenceSpec>& sentences) {
  const std::optional<std::string> language = pool.get(lang);
  DocumentStorage rebuilt(code_points.text());
  rebuilt.append_sentences(sentences);
  rebuilt.lang = rebuilt.pool.intern_optional(language);
  *this = std::move(rebuilt);
}

std::uint32_t DocumentStorage::add_empty_word(std::uint32_t sentence, WordSpec record) {
  return insert_empty_word(*this, sentence, record, EmptyWordPlacement::kInIdOrder);
}

void DocumentStorage::remove_added_empty_words() {
  if (built_word_count >= word_count()) return;
  const std::size_t keep = built_word_count;
  word_sentence.resize(keep);
  word_token.resize(keep);
  word_id.resize(keep);
  word_empty_index.resize(keep);
  word_text.resize(keep);
  word_lemma.resize(keep);
  word_upos.resize(keep);
  word_xpos.resize(keep);
  word_feats.resize(keep);
  word_head.resize(keep);
  word_deprel.resize(keep);
  word_deps.resize(keep);
  word_misc.resize(keep);
  word_start_char.resize(keep);
  word_end_char.resize(keep);
  word_manual_expansion.resize(keep);
  word_morphemes.resize(keep);
  word_coref.resize(keep);
  for (auto& listed : sentence_empty_words)
    std::erase_if(listed, [keep](std::uint32_t w) { return w >= keep; });
}

// True when token t's spaces_after is the rest of the document text from its end on, as the build
// derives it for a token with usable offsets whose next token has no start offset. Such a value
// runs over the next token and everything after it and says nothing of the gap between the two,
// so joined texts leave it out: entity texts, rebuilt after the derivation, and sentence texts of
// records that carry it (a document written out with it and read back).
static bool spaces_after_run_over_next_token(const DocumentStorage& s, std::uint32_t t) {
  const std::uint64_t n = s.code_points.size();
  if (n == 0 || t + 1 >= s.token_count() || s.token_start_char.at(t + 1) != kAbsentOffset)
    return false;
  const std::int32_t a = s.token_start_char.at(t);
  const std::int32_t b = s.token_end_char.at(t);
  return s.usable_char_range(a, b) &&
         s.pool.at(s.token_spaces_after.at(t)) == s.code_points.slice(b, n);
}

std::string DocumentStorage::join_token_text(std::uint32_t first, std::uint32_t end) const {
  std::string text;
  if (first >= end) return text;
  text = pool.at(token_text.at(first));
  for (std::uint32_t t = first + 1; t < end; ++t) {
    if (!spaces_after_run_over_next_token(*this, t - 1))
      text += pool.at(token_spaces_after.at(t - 1));
    text += pool.at(token_spaces_before.at(t));
    text += pool.at(token_text.at(t));
  }
  return text;
}

}  // namespace corvane
