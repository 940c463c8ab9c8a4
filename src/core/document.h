#pragma once

// The handle of one annotated text: a shared pointer to its DocumentStorage, never null. Copies
// share the storage; two documents are equal when they share it. Including this header brings
// the whole document model: handles, sequence views, trees and coreference values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/constituency_tree.h"
#include "core/coref_chain.h"
#include "core/document_handles.h"
#include "core/document_records.h"
#include "core/document_storage.h"
#include "core/sequence_views.h"

namespace corvane {

class Document {
 public:
  // A document over the text with no sentences. Invalid UTF-8 throws std::invalid_argument.
  explicit Document(std::string text = {});
  // A document built from records (DocumentStorage::append_sentences).
  Document(std::string text, const std::vector<SentenceSpec>& sentences);
  // Wraps a storage, typically after a rebuild in place. Throws std::invalid_argument
  // "a document storage pointer cannot be null".
  static Document from_storage(std::shared_ptr<DocumentStorage> storage);

  const std::string& text() const { return storage_->code_points.text(); }
  std::uint64_t codepoint_count() const { return storage_->code_points.size(); }
  // May equal codepoint_count() (the byte length); beyond it throws std::out_of_range
  // "code point index is outside the document".
  std::uint64_t byte_offset(std::uint64_t codepoint_index) const;
  std::optional<std::string> lang() const;
  void set_lang(const std::optional<std::string>& lang);
  std::uint64_t num_tokens() const { return storage_->token_count(); }
  // Regular words only: empty words are never counted.
  std::uint64_t num_words() const { return storage_->regular_word_count; }

  SentenceSequence sentences() const;
  SpanSequence ents() const;
  TokenSequence iter_tokens() const;
  WordSequence iter_words() const;
  void rebuild_entities() { storage_->rebuild_entities(); }

  // The document's own chains, shared.
  const std::vector<std::shared_ptr<CorefChain>>& coref() const { return storage_->coref_chains; }
  void set_coref(const std::vector<CorefChain>& chains) { storage_->set_coref_chains(chains); }

  // The CoNLL-U blocks of all sentences joined by an empty line.
  std::string to_conll() const;

  const std::shared_ptr<DocumentStorage>& storage() const { return storage_; }
  bool operator==(const Document& other) const { return storage_ == other.storage_; }

 private:
  explicit Document(std::shared_ptr<DocumentStorage> storage) : storage_(std::move(storage)) {}

  std::shared_ptr<DocumentStorage> storage_;
};

}  // namespace corvane
