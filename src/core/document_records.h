#pragma once

// Build records: the values of one sentence, token or word with its optional annotations. The
// tokenizer, multi-word-token expansion and the dict form describe documents in these records,
// and a document builds all its columns from them in one pass (DocumentStorage::append_sentences).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// A regular word when it sits in a token's `words`, an empty word when it sits in a sentence's
// `empty_words` (then `empty_index` is required).
struct WordSpec {
  std::int32_t id = 0;
  std::optional<std::int32_t> empty_index;
  std::string text;
  std::optional<std::string> lemma;
  std::optional<std::string> upos;
  std::optional<std::string> xpos;
  std::optional<std::string> feats;
  std::optional<std::int32_t> head;
  std::optional<std::string> deprel;
  std::optional<std::string> deps;
  std::optional<std::string> misc;
  std::optional<std::int32_t> start_char;
  std::optional<std::int32_t> end_char;
  std::optional<bool> manual_expansion;
  std::vector<std::string> morphemes;
};

struct TokenSpec {
  std::int32_t id_start = 0;
  std::int32_t id_end = 0;
  std::string text;
  std::optional<std::string> misc;
  std::optional<std::string> ner;
  std::vector<std::string> multi_ner;
  std::optional<std::int32_t> start_char;
  std::optional<std::int32_t> end_char;
  std::optional<bool> manual_expansion;
  std::string spaces_before;
  std::string spaces_after = " ";
  std::vector<WordSpec> words;
};

// A built sentence never has a constituency tree: trees are set afterwards.
struct SentenceSpec {
  std::vector<TokenSpec> tokens;
  std::vector<WordSpec> empty_words;
  // Empty words that an earlier storage of this sentence received after its build (coreference's
  // zero mentions). A rebuild adds them only once the build is complete, so that they stay
  // removable (DocumentStorage::remove_added_empty_words) instead of joining the build's own.
  std::vector<WordSpec> added_empty_words;
  std::optional<std::string> text;
  std::optional<std::string> sent_id;
  std::optional<std::string> speaker;
  std::optional<std::string> doc_id;
  std::optional<std::int32_t> sentiment;
  std::vector<std::string> comments;
};

}  // namespace corvane
