// The document side of multi-word-token expansion: records out of the storage, words renumbered
// sentence by sentence, the storage rebuilt in place.
#include "models/text/mwt_rewrite.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace corvane {

namespace {

constexpr std::string_view kMarker = "MWT=Yes";

// Calls `visit` with every item of a MISC text between "|" separators, empty items included.
template <typename Visit>
void for_each_misc_item(std::string_view misc, Visit&& visit) {
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = misc.find('|', start);
    visit(misc.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return;
    start = bar + 1;
  }
}

WordSpec word_record(const DocumentStorage& s, std::uint32_t w) {
  const StringPool& pool = s.pool;
  WordSpec word;
  word.id = s.word_id.at(w);
  word.empty_index = optional_int(s.word_empty_index.at(w));
  word.text = pool.at(s.word_text.at(w));
  word.lemma = pool.get(s.word_lemma.at(w));
  word.upos = pool.get(s.word_upos.at(w));
  word.xpos = pool.get(s.word_xpos.at(w));
  word.feats = pool.get(s.word_feats.at(w));
  word.head = optional_int(s.word_head.at(w));
  word.deprel = pool.get(s.word_deprel.at(w));
  word.deps = pool.get(s.word_deps.at(w));
  word.misc = pool.get(s.word_misc.at(w));
  word.start_char = optional_offset(s.word_start_char.at(w));
  word.end_char = optional_offset(s.word_end_char.at(w));
  word.manual_expansion = optional_bool(s.word_manual_expansion.at(w));
  word.morphemes = pool.get_list(s.word_morphemes.at(w));
  return word;
}

TokenSpec token_record(const DocumentStorage& s, std::uint32_t t) {
  const StringPool& pool = s.pool;
  TokenSpec token;
  token.id_start = s.token_id_start.at(t);
  token.id_end = s.token_id_end.at(t);
  token.text = pool.at(s.token_text.at(t));
  token.misc = pool.get(s.token_misc.at(t));
  token.ner = pool.get(s.token_ner.at(t));
  token.multi_ner = pool.get_list(s.token_multi_ner.at(t));
  token.start_char = optional_offset(s.token_start_char.at(t));
  token.end_char = optional_offset(s.token_end_char.at(t));
  token.manual_expansion = optional_bool(s.token_manual_expansion.at(t));
  token.spaces_before = pool.at(s.token_spaces_before.at(t));
  token.spaces_after = pool.at(s.token_spaces_after.at(t));
  const std::uint32_t end = s.token_word_end.at(t);
  for (std::uint32_t w = s.token_first_word.at(t); w < end; ++w)
    token.words.push_back(word_record(s, w));
  return token;
}

// An id of the rewritten sentence, which must stay a 32-bit id.
std::int32_t rewritten_id(std::int64_t id) {
  if (id < std::numeric_limits<std::int32_t>::min() + 1 ||
      id > std::numeric_limits<std::int32_t>::max())
    throw std::overflow_error("the word ids of a rewritten sentence exceed the range of ids");
  return static_cast<std::int32_t>(id);
}

// Where the words of one sentence went.
class Renumbering {
 public:
  // Old word ids that name one word before and after (a head naming it may follow it).
  void keep(std::int32_t old_id, std::int32_t new_id) {
    const auto [place, inserted] = words_.emplace(old_id, new_id);
    if (!inserted) place->second = kGone;  // two words had this id: no head can tell them apart
  }
  // Old word ids that name no single word afterwards.
  void drop(std::int32_t old_id) { words_[old_id] = kGone; }
  // The word after which something that followed `old_id` now stands.
  void place(std::int32_t old_id, std::int32_t new_id) { places_[old_id] = new_id; }

  // The new id of the word a head named; 0 (the root) stays; nothing when that word is gone.
  std::optional<std::int32_t> head(std::int32_t old_id) const {
    if (old_id == 0) return 0;
    const auto found = words_.find(old_id);
    if (found == words_.end() || found->second == kGone) return std::nullopt;
    return found->second;
  }
  // The new id of the place after old word `old_id`: the place of the nearest old id at or
  // before it, or 0 (before every word).
  std::int32_t place_of(std::int32_t old_id) const {
    if (old_id <= 0) return old_id;
    auto found = places_.upper_bound(old_id);
    if (found == places_.begin()) return 0;
    return std::prev(found)->second;
  }

 private:
  static constexpr std::int32_t kGone = std::numeric_limits<std::int32_t>::min();
  std::unordered_map<std::int32_t, std::int32_t> words_;
  std::map<std::int32_t, std::int32_t> places_;
};

using EmptyId = std::pair<std::int32_t, std::int32_t>;  // word id, empty index

std::optional<std::int32_t> parse_id(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Enhanced dependencies "head:relation|head:relation" with every head renumbered; a head is a
// word id or an empty word's "id.index". Nothing when a head cannot be read or names a word that
// did not survive.
std::optional<std::string> renumber_deps(const std::optional<std::string>& deps,
                                         const Renumbering& ids,
                                         const std::map<EmptyId, EmptyId>& empties) {
  if (!deps) return std::nullopt;
  std::string out;
  bool readable = true;
  for_each_misc_item(*deps, [&](std::string_view item) {
    if (!readable) return;
    const std::size_t colon = item.find(':');
    const std::string_view head = item.substr(0, colon);
    const std::size_t dot = head.find('.');
    std::string renumbered;
    if (colon == std::string_view::npos) {
      readable = false;
    } else if (dot == std::string_view::npos) {
      const auto id = parse_id(head);
      const auto moved = id ? ids.head(*id) : std::nullopt;
      if (moved) renumbered = std::to_string(*moved);
      readable = moved.has_value();
    } else {
      const auto id = parse_id(head.substr(0, dot));
      const auto index = parse_id(head.substr(dot + 1));
      const auto found = id && index ? empties.find({*id, *index}) : empties.end();
      if (found != empties.end())
        renumbered = std::to_string(found->second.first) + "." +
                     std::to_string(found->second.second);
      readable = found != empties.end();
    }
    if (!readable) return;
    if (!out.empty()) out += '|';
    out += renumbered;
    out += item.substr(colon);
  });
  if (!readable) return std::nullopt;
  return out;
}

void renumber_annotations(WordSpec& word, const Renumbering& ids,
                          const std::map<EmptyId, EmptyId>& empties) {
  if (word.head) {
    word.head = ids.head(*word.head);
    if (!word.head) word.deprel.reset();  // a relation to no word
  }
  word.deps = renumber_deps(word.deps, ids, empties);
}

// A marked token becomes one word per piece of its expansion.
void expand_token(TokenSpec& token, const std::string& expansion, std::int64_t& last,
                  Renumbering& ids) {
  std::vector<std::string> pieces = split_on_spaces(expansion);
  if (pieces.size() == 1) pieces[0] = token.text;  // one word keeps the token's own text
  if (pieces.empty()) pieces.push_back(token.text);
  const std::int32_t first = rewritten_id(last + 1);
  const std::int32_t end = rewritten_id(last + static_cast<std::int64_t>(pieces.size()));
  for (const WordSpec& word : token.words) ids.drop(word.id);
  for (std::int32_t old_id : {token.id_start, token.id_end}) ids.place(old_id, end);
  for (const WordSpec& word : token.words) ids.place(word.id, end);

  token.misc = misc_without_mwt_yes(token.misc);
  token.words.clear();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    WordSpec word;
    word.id = first + static_cast<std::int32_t>(i);
    word.text = std::move(pieces[i]);
    if (pieces.size() == 1) {
      word.start_char = token.start_char;
      word.end_char = token.end_char;
    }
    token.words.push_back(std::move(word));
  }
  token.id_start = first;
  token.id_end = end;
  last = end;
}

// A token expanded by hand keeps its words, moved as a block to the next free id.
void move_token(TokenSpec& token, std::int64_t& last, Renumbering& ids) {
  const std::int64_t delta = last + 1 - std::int64_t{token.id_start};
  for (WordSpec& word : token.words) {
    const std::int32_t moved = rewritten_id(word.id + delta);
    ids.keep(word.id, moved);
    ids.place(word.id, moved);
    word.id = moved;
  }
  for (std::int32_t old_id : {token.id_start, token.id_end})
    ids.place(old_id, rewritten_id(old_id + delta));
  token.id_start = rewritten_id(token.id_start + delta);
  token.id_end = rewritten_id(token.id_end + delta);
  token.manual_expansion.reset();
  last = token.id_end;
}

// A token that already holds several words without being marked or expanded by hand (expanded
// by an earlier rewrite, or read with its range): its words stay, with their annotations, under
// the next free ids in their order, so that a second rewrite changes nothing and every word
// keeps an id of its own.
void keep_words(TokenSpec& token, std::int64_t& last, Renumbering& ids) {
  const std::int32_t first = rewritten_id(last + 1);
  const std::int32_t end = rewritten_id(last + static_cast<std::int64_t>(token.words.size()));
  std::int32_t next = first;
  for (WordSpec& word : token.words) {
    ids.keep(word.id, next);
    ids.place(word.id, next);
    word.id = next++;
  }
  ids.place(token.id_start, first);
  ids.place(token.id_end, end);
  token.id_start = first;
  token.id_end = end;
  last = end;
}

// Any other token: one word under the next id (the token's text when it had none), its syntax
// cleared.
void number_plain_token(TokenSpec& token, std::int64_t& last, Renumbering& ids) {
  const std::int32_t id = rewritten_id(last + 1);
  if (token.words.empty()) {
    WordSpec word;
    word.text = token.text;
    word.start_char = token.start_char;
    word.end_char = token.end_char;
    token.words.push_back(std::move(word));
  } else {
    ids.keep(token.words[0].id, id);
  }
  for (std::int32_t old_id : {token.id_start, token.id_end}) ids.place(old_id, id);
  WordSpec& word = token.words[0];
  ids.place(word.id, id);
  word.id = id;
  word.head.reset();
  word.deprel.reset();
  word.deps.reset();
  token.id_start = token.id_end = id;
  last = id;
}

// Moves every empty word after the new id of the word it followed, numbering again the empty
// words that would otherwise share an id and index; returns where each one went.
std::map<EmptyId, EmptyId> move_empty_words(SentenceSpec& sentence, const Renumbering& ids) {
  struct Entry {
    WordSpec* word;
    EmptyId old_id;
  };
  std::vector<Entry> entries;
  for (auto* list : {&sentence.empty_words, &sentence.added_empty_words})
    for (WordSpec& word : *list) {
      entries.push_back({&word, {word.id, word.empty_index.value_or(0)}});
      word.id = ids.place_of(word.id);
    }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::pair(a.word->id, a.old_id) < std::pair(b.word->id, b.old_id);
  });
  for (std::size_t first = 0; first < entries.size();) {
    std::size_t end = first + 1;
    bool clash = false;
    for (; end < entries.size() && entries[end].word->id == entries[first].word->id; ++end)
      for (std::size_t k = first; k < end; ++k)
        clash = clash || entries[k].word->empty_index == entries[end].word->empty_index;
    if (clash)
      for (std::size_t k = first; k < end; ++k)
        entries[k].word->empty_index = static_cast<std::int32_t>(k - first + 1);
    first = end;
  }
  std::map<EmptyId, EmptyId> moved;
  for (const Entry& entry : entries)
    moved.emplace(entry.old_id, EmptyId{entry.word->id, entry.word->empty_index.value_or(0)});
  return moved;
}

void rewrite_sentence(SentenceSpec& sentence,
                      const std::unordered_map<std::string, std::string>& expansions) {
  Renumbering ids;
  std::vector<WordSpec*> annotated;  // words that keep their heads
  std::int64_t last = 0;
  for (TokenSpec& token : sentence.tokens) {
    if (misc_has_mwt_yes(token.misc)) {
      expand_token(token, expansions.at(token.text), last, ids);
    } else if (token.manual_expansion.value_or(false)) {
      move_token(token, last, ids);
      for (WordSpec& word : token.words) annotated.push_back(&word);
    } else if (token.words.size() > 1) {
      keep_words(token, last, ids);
      for (WordSpec& word : token.words) annotated.push_back(&word);
    } else {
      number_plain_token(token, last, ids);
    }
  }
  const std::map<EmptyId, EmptyId> empties = move_empty_words(sentence, ids);
  for (WordSpec* word : annotated) renumber_annotations(*word, ids, empties);
  for (auto* list : {&sentence.empty_words, &sentence.added_empty_words})
    for (WordSpec& word : *list) renumber_annotations(word, ids, empties);
}

}  // namespace

bool misc_has_mwt_yes(const std::optional<std::string>& misc) {
  if (!misc) return false;
  bool found = false;
  for_each_misc_item(*misc, [&](std::string_view item) { found = found || item == kMarker; });
  return found;
}

std::optional<std::string> misc_without_mwt_yes(const std::optional<std::string>& misc) {
  if (!misc) return std::nullopt;
  std::string kept;
  for_each_misc_item(*misc, [&](std::string_view item) {
    if (item.empty() || item == kMarker) return;
    if (!kept.empty()) kept += '|';
    kept += item;
  });
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::vector<std::string> split_on_spaces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t space = text.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? text.size() : space;
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::vector<SentenceSpec> extract_sentence_specs(const Document& document) {
  const DocumentStorage& s = *document.storage();
  std::vector<SentenceSpec> sentences(s.sentence_count());
  for (std::uint32_t i = 0; i < sentences.size(); ++i) {
    SentenceSpec& sentence = sentences[i];
    sentence.text = s.pool.get(s.sentence_text.at(i));
    sentence.sent_id = s.pool.get(s.sentence_sent_id.at(i));
    sentence.speaker = s.pool.get(s.sentence_speaker.at(i));
    sentence.doc_id = s.pool.get(s.sentence_doc_id.at(i));
    sentence.sentiment = optional_int(s.sentence_sentiment.at(i));
    sentence.comments = s.pool.get_list(s.sentence_comments.at(i));
    const std::uint32_t end = s.sentence_first_token.at(i + 1);
    sentence.tokens.reserve(end - std::min(end, s.sentence_first_token.at(i)));
    for (std::uint32_t t = s.sentence_first_token.at(i); t < end; ++t)
      sentence.tokens.push_back(token_record(s, t));
    for (std::uint32_t w : s.sentence_empty_words.at(i)) {
      auto& list = w < s.built_word_count ? sentence.empty_words : sentence.added_empty_words;
      list.push_back(word_record(s, w));
    }
  }
  return sentences;
}

Document rewrite_marked_tokens(Document document, const ExpandTokens& expand) {
  std::vector<SentenceSpec> sentences = extract_sentence_specs(document);
  std::unordered_map<std::string, std::string> expansions;
  std::vector<std::string> texts;
  for (const SentenceSpec& sentence : sentences)
    for (const TokenSpec& token : sentence.tokens)
      if (misc_has_mwt_yes(token.misc) && expansions.emplace(token.text, std::string()).second)
        texts.push_back(token.text);
  if (!texts.empty()) {
    std::vector<std::string> expanded = expand(texts);
    if (expanded.size() != texts.size())
      throw std::logic_error("the expander returned another number of expansions");
    for (std::size_t i = 0; i < texts.size(); ++i) expansions[texts[i]] = std::move(expanded[i]);
  }
  for (SentenceSpec& sentence : sentences) rewrite_sentence(sentence, expansions);
  const std::shared_ptr<DocumentStorage>& storage = document.storage();
  storage->replace_sentences(sentences);
  return Document::from_storage(storage);
}

}  // namespace corvane
