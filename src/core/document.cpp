/*
 * Implements the document handle. Constructors create or wrap one shared DocumentStorage, and
 * every accessor reads or writes through it, so copies of a Document see each other's changes.
 */
#include "core/document.h"

#include <stdexcept>

namespace corvane {

Document::Document(std::string text)
    : storage_(std::make_shared<DocumentStorage>(std::move(text))) {}

Document::Document(std::string text, const std::vector<SentenceSpec>& sentences)
    : Document(std::move(text)) {
  storage_->append_sentences(sentences);
}

Document Document::from_storage(std::shared_ptr<DocumentStorage> storage) {
  if (!storage) throw std::invalid_argument("a document storage pointer cannot be null");
  return Document(std::move(storage));
}

// The offsets table ends with the byte length. For "aé" it holds 0, 1, 3, so index 2 returns 3 and
// index 3 throws.
std::uint64_t Document::byte_offset(std::uint64_t codepoint_index) const {
  const auto& offsets = storage_->code_points.offsets();
  if (codepoint_index >= offsets.size())
    throw std::out_of_range("code point index is outside the document");
  return offsets[codepoint_index];
}

std::optional<std::string> Document::lang() const { return storage_->pool.get(storage_->lang); }

void Document::set_lang(const std::optional<std::string>& lang) {
  // The language is interned into the document's own string pool.
  storage_->lang = storage_->pool.intern_optional(lang);
}

SentenceSequence Document::sentences() const {
  return SentenceSequence(storage_, 0, 1, storage_->sentence_count());
}

SpanSequence Document::ents() const { return SpanSequence(storage_, 0, 1, storage_->span_count()); }

TokenSequence Document::iter_tokens() const {
  return TokenSequence(storage_, 0, 1, storage_->token_count());
}

WordSequence Document::iter_words() const {
  // Empty words are appended after all regular words, so counting only regular_word_count leaves
  // them out.
  return WordSequence(storage_, 0, 1, storage_->regular_word_count);
}

}  // namespace corvane
