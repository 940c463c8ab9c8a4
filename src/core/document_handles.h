#pragma once

// Sentence, token, word and span handles: a storage pointer and an index, through which Python,
// the writers and the model processors read and annotate a document. Copying a handle copies no
// data, and a change made through one handle is seen by every other. Handles check their index
// when they are made and again on every access, so a handle that outlived a rebuild of its
// document fails with its invalid-view error instead of reading outside a column.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/constituency_tree.h"
#include "core/coref_chain.h"
#include "core/document_storage.h"

namespace corvane {

class Document;
class Sentence;
class Token;
class Span;
template <typename Handle>
class DocumentSequence;
using SentenceSequence = DocumentSequence<Sentence>;
using TokenSequence = DocumentSequence<Token>;
using SpanSequence = DocumentSequence<Span>;
class WordSequence;

class Sentence {
 public:
  // Throws std::out_of_range "invalid sentence view" unless index < sentence count.
  Sentence(std::shared_ptr<DocumentStorage> storage, std::uint32_t index);

  std::uint32_t index() const { return index_; }
  const std::shared_ptr<DocumentStorage>& storage() const { return storage_; }

  std::optional<std::string> sent_id() const;
  std::optional<std::string> speaker() const;
  std::optional<std::string> doc_id() const;
  // An absent text reads as the empty string.
  std::string text() const;
  Document doc() const;
  TokenSequence tokens() const;
  WordSequence words() const;
  WordSequence empty_words() const;
  // Regular and empty words in CoNLL-U order: by id, then empty index, a regular word first.
  WordSequence all_words() const;
  SpanSequence ents() const;
  std::optional<std::int32_t> sentiment() const;
  void set_sentiment(std::optional<std::int32_t> sentiment);
  std::optional<ConstituencyTree> constituency() const;
  void set_constituency(const std::optional<ConstituencyTree>& tree);
  std::vector<std::string> comments() const;
  std::string to_conll() const;

  bool operator==(const Sentence& other) const {
    return storage_ == other.storage_ && index_ == other.index_;
  }

 private:
  DocumentStorage& checked() const;

  std::shared_ptr<DocumentStorage> storage_;
  std::uint32_t index_;
};

class Token {
 public:
  // Throws std::out_of_range "invalid token view" unless index < token count.
  Token(std::shared_ptr<DocumentStorage> storage, std::uint32_t index);

  std::uint32_t index() const { return index_; }
  const std::shared_ptr<DocumentStorage>& storage() const { return storage_; }

  std::pair<std::int32_t, std::int32_t> id_range() const;
  std::string text() const;
  void set_text(const std::string& text);
  std::optional<std::string> misc() const;
  void set_misc(const std::optional<std::string>& misc);
  // Setting the tag leaves the entity spans as they are until they are rebuilt.
  std::optional<std::string> ner() const;
  void set_ner(const std::optional<std::string>& ner);
  std::vector<std::string> multi_ner() const;
  void set_multi_ner(const std::vector<std::string>& tags);
  std::optional<std::int32_t> start_char() const;
  std::optional<std::int32_t> end_char() const;
  std::optional<bool> manual_expansion() const;
  void set_manual_expansion(std::optional<bool> value);
  std::string spaces_before() const;
  void set_spaces_before(const std::string& spaces);
  std::string spaces_after() const;
  void set_spaces_after(const std::string& spaces);
  WordSequence words() const;
  Sentence sent() const;
  bool is_mwt() const;

  bool operator==(const Token& other) const {
    return storage_ == other.storage_ && index_ == other.index_;
  }

 private:
  DocumentStorage& checked() const;

  std::shared_ptr<DocumentStorage> storage_;
  std::uint32_t index_;
};

// A word of the word columns, or the synthetic ROOT word of a sentence's dependency tree (index
// kNoIndex and that sentence), which has id 0 and text "ROOT", reads as absent elsewhere and
// refuses every setter.
class Word {
 public:
  // Throws std::out_of_range "invalid word view" unless index < word count, or index is
  // kNoIndex and sentence is not.
  Word(std::shared_ptr<DocumentStorage> storage, std::uint32_t index,
       std::uint32_t sentence = kNoIndex);
  static Word root(std::shared_ptr<DocumentStorage> storage, std::uint32_t sentence) {
    return Word(std::move(storage), kNoIndex, sentence);
  }

  std::uint32_t index() const { return index_; }
  std::uint32_t sentence_index() const { return sentence_; }
  bool is_root() const { return index_ == kNoIndex; }
  const std::shared_ptr<DocumentStorage>& storage() const { return storage_; }

  std::int32_t id_value() const;
  std::optional<std::int32_t> empty_index() const;
  std::string text() const;
  void set_text(const std::string& text);
  std::optional<std::string> lemma() const;
  void set_lemma(const std::optional<std::string>& lemma);
  std::optional<std::string> upos() const;
  void set_upos(const std::optional<std::string>& upos);
  std::optional<std::string> xpos() const;
  void set_xpos(const std::optional<std::string>& xpos);
  std::optional<std::string> feats() const;
  void set_feats(const std::optional<std::string>& feats);
  std::optional<std::int32_t> head() const;
  void set_head(std::optional<std::int32_t> head);
  std::optional<std::string> deprel() const;
  void set_deprel(const std::optional<std::string>& deprel);
  std::optional<std::string> deps() const;
  void set_deps(const std::optional<std::string>& deps);
  std::optional<std::string> misc() const;
  void set_misc(const std::optional<std::string>& misc);
  std::optional<std::int32_t> start_char() const;
  std::optional<std::int32_t> end_char() const;
  std::optional<bool> manual_expansion() const;
  std::vector<std::string> morphemes() const;
  void set_morphemes(const std::vector<std::string>& morphemes);
  std::vector<CorefAttachment> coref_chains() const;
  // The word's token; absent for an empty word and the root word.
  std::optional<Token> parent() const;
  Sentence sent() const;

  bool operator==(const Word& other) const {
    return storage_ == other.storage_ && index_ == other.index_ && sentence_ == other.sentence_;
  }

 private:
  DocumentStorage& checked() const;
  DocumentStorage& writable() const;
  std::optional<std::string> optional_string(std::vector<PoolId> DocumentStorage::*column) const;
  void set_optional_string(std::vector<PoolId> DocumentStorage::*column,
                           const std::optional<std::string>& value);

  std::shared_ptr<DocumentStorage> storage_;
  std::uint32_t index_;
  std::uint32_t sentence_;
};

class Span {
 public:
  // Throws std::out_of_range "invalid span view" unless index < span count.
  Span(std::shared_ptr<DocumentStorage> storage, std::uint32_t index);

  std::uint32_t index() const { return index_; }
  const std::shared_ptr<DocumentStorage>& storage() const { return storage_; }

  std::string text() const;
  std::string type() const;
  std::optional<std::int32_t> start_char() const;
  std::optional<std::int32_t> end_char() const;
  TokenSequence tokens() const;
  WordSequence words() const;
  Sentence sent() const;
  Document doc() const;

  bool operator==(const Span& other) const {
    return storage_ == other.storage_ && index_ == other.index_;
  }

 private:
  DocumentStorage& checked() const;

  std::shared_ptr<DocumentStorage> storage_;
  std::uint32_t index_;
};

}  // namespace corvane
