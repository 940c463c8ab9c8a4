#pragma once

// The column store of one annotated text: the text with its code-point index, a string pool, and
// one vector per field of sentences, tokens, words and entity spans, plus the coreference chains.
// Nothing else holds annotation data; handles and views carry only this storage's pointer and
// indices. Builders keep the columns of one kind equally long; handles still check every read
// against the column they read, because a rebuild can shrink columns under an older handle.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/code_point_index.h"
#include "core/coref_chain.h"
#include "core/document_records.h"
#include "core/string_pool.h"
#include "core/tree_node.h"

namespace corvane {

// -1 in an offset column means absent; every other value is a value.
inline constexpr std::int32_t kAbsentOffset = -1;
// The absent head and sentiment, and the empty index of a regular word.
inline constexpr std::int32_t kAbsentInt = INT32_MIN;
// "No token" in word_token (an empty word), and the index of the synthetic ROOT word.
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;
// Optional booleans are stored as 0, 1 or this byte; any byte with the high bit set reads absent.
inline constexpr std::uint8_t kAbsentBool = 255;

// Stored values read back as optional values, by the rule of their column.
inline std::optional<std::int32_t> optional_offset(std::int32_t stored) {
  if (stored == kAbsentOffset) return std::nullopt;
  return stored;
}
inline std::optional<std::int32_t> optional_int(std::int32_t stored) {
  if (stored == kAbsentInt) return std::nullopt;
  return stored;
}
inline std::optional<bool> optional_bool(std::uint8_t stored) {
  if (stored & 0x80u) return std::nullopt;
  return stored != 0;
}

struct DocumentStorage {
  CodePointIndex code_points;
  StringPool pool;
  PoolId lang = kAbsentString;

  // Prefix columns: the tokens of sentence s are [first_token[s], first_token[s + 1]).
  std::vector<std::uint32_t> sentence_first_token;
  std::vector<std::uint32_t> sentence_first_word;
  // Per sentence, its empty words: the build's in the records' order, later ones placed in
  // (id, empty index) order among them (add_empty_word).
  std::vector<std::vector<std::uint32_t>> sentence_empty_words;
  std::vector<std::uint32_t> sentence_first_span;
  std::vector<PoolId> sentence_text;
  std::vector<PoolId> sentence_sent_id;
  std::vector<PoolId> sentence_speaker;
  std::vector<PoolId> sentence_doc_id;
  std::vector<std::int32_t> sentence_sentiment;
  std::vector<std::vector<PoolId>> sentence_comments;
  std::vector<std::shared_ptr<const TreeNode>> sentence_tree;

  std::vector<std::uint32_t> token_sentence;
  std::vector<std::int32_t> token_id_start;
  std::vector<std::int32_t> token_id_end;
  std::vector<std::uint32_t> token_first_word;
  std::vector<std::uint32_t> token_word_end;
  std::vector<PoolId> token_text;
  std::vector<PoolId> token_misc;
  std::vector<PoolId> token_ner;
  std::vector<std::vector<PoolId>> token_multi_ner;
  std::vector<std::int32_t> token_start_char;
  std::vector<std::int32_t> token_end_char;
  std::vector<std::uint8_t> token_manual_expansion;
  std::vector<PoolId> token_spaces_before;
  std::vector<PoolId> token_spaces_after;

  std::vector<std::uint32_t> word_sentence;
  std::vector<std::uint32_t> word_token;
  std::vector<std::int32_t> word_id;
  std::vector<std::int32_t> word_empty_index;
  std::vector<PoolId> word_text;
  std::vector<PoolId> word_lemma;
  std::vector<PoolId> word_upos;
  std::vector<PoolId> word_xpos;
  std::vector<PoolId> word_feats;
  std::vector<std::int32_t> word_head;
  std::vector<PoolId> word_deprel;
  std::vector<PoolId> word_deps;
  std::vector<PoolId> word_misc;
  std::vector<std::int32_t> word_start_char;
  std::vector<std::int32_t> word_end_char;
  std::vector<std::uint8_t> word_manual_expansion;
  std::vector<std::vector<PoolId>> word_morphemes;
  std::vector<std::vector<CorefAttachment>> word_coref;

  std::vector<std::uint32_t> span_sentence;
  std::vector<std::uint32_t> span_token_start;
  std::vector<std::uint32_t> span_token_end;
  std::vector<std::uint32_t> span_word_start;
  std::vector<std::uint32_t> span_word_end;
  std::vector<PoolId> span_text;
  std::vector<PoolId> span_type;
  std::vector<std::int32_t> span_start_char;
  std::vector<std::int32_t> span_end_char;

  std::vector<std::shared_ptr<CorefChain>> coref_chains;

  // [0, regular_word_count) are the regular words; [regular_word_count, built_word_count) the
  // empty words given with the records; later empty words were added after the build.
  std::uint64_t regular_word_count = 0;
  std::uint64_t built_word_count = 0;

  // Invalid UTF-8 fails here, before anything else exists.
  explicit DocumentStorage(std::string text);
  DocumentStorage(DocumentStorage&&) = default;
  // Swaps rebuilt content into a storage that handles already point to.
  DocumentStorage& operator=(DocumentStorage&&) = default;
  DocumentStorage(const DocumentStorage&) = delete;
  DocumentStorage& operator=(const DocumentStorage&) = delete;

  std::uint64_t sentence_count() const { return sentence_text.size(); }
  std::uint64_t token_count() const { return token_text.size(); }
  std::uint64_t word_count() const { return word_text.size(); }
  std::uint64_t span_count() const { return span_text.size(); }

  // True when [a, b) is a present, ordered character range inside the text, so that the text
  // can be sliced instead of joined from tokens.
  bool usable_char_range(std::int32_t a, std::int32_t b) const {
    return 0 <= a && a <= b && static_cast<std::uint64_t>(b) <= code_points.size();
  }

  // Building (document_building.cpp).
  // Fills a storage that has no sentences yet; a failure leaves it half built. The records'
  // empty_words belong to the build; their added_empty_words are added after it, as
  // add_empty_word would.
  void append_sentences(const std::vector<SentenceSpec>& sentences);
  // Rebuilds from this storage's own text and the records, keeping the language, and moves the
  // result into this storage, so that every handle on it reads the new content (handles whose
  // indices no longer exist fail their checks). Trees and coreference chains do not survive;
  // entity spans are rebuilt from the tokens' tags. On failure the storage is left as it was.
  void replace_sentences(const std::vector<SentenceSpec>& sentences);
  // Validates and appends one empty word; returns its word index. Changes nothing on failure.
  // The sentence's empty-word list takes it before the first listed word that follows it in
  // (id, empty index) order, so a list in CoNLL-U order stays in it (the build's own empty
  // words keep the order of the records).
  std::uint32_t add_empty_word(std::uint32_t sentence, WordSpec record);
  // Drops every empty word added after the latest build: those of add_empty_word and those a
  // rebuild received as added_empty_words. Empty words given in the records' empty_words stay.
  // A writer of documents that rebuilds through replace_sentences (multi-word-token expansion)
  // hands the added ones over as added_empty_words, so that a later caller (coreference, which
  // replaces the zero words of an earlier run by its own) still finds them removable.
  void remove_added_empty_words();
  // The text of tokens [first, end) rebuilt from their texts and spacing, for sentences and
  // entity spans whose offsets cannot slice the document text: between two tokens the earlier
  // one's spaces_after, then the later one's spaces_before (the dict form and CoNLL-U carry the
  // whitespace after each token, and a document read from text keeps the whole gap there);
  // nothing before the first token or after the last, as a slice of the text would have. A
  // spaces_after that is the rest of the text past a next token without a start offset (what
  // the build derives there) is no gap and is left out.
  std::string join_token_text(std::uint32_t first, std::uint32_t end) const;

  // Entity spans (entity_spans.cpp).
  void rebuild_entities();
  void add_entity_span(std::uint32_t sentence, std::uint32_t first_token, std::uint32_t end_token,
                       const std::string& type);

  // Coreference (coref_storage.cpp). Replaces all chains and attachments; no rollback.
  void set_coref_chains(const std::vector<CorefChain>& chains);
};

}  // namespace corvane
