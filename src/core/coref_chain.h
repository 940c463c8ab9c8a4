#pragma once

// Coreference values: mentions, chains, and the attachments that link words to the mentions
// that cover them. Chains are copied into a document (DocumentStorage::set_coref_chains), which
// validates their mentions against its sentences and words.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// A word inside a mention. In a regular mention `id` is a 0-based position among the sentence's
// regular words; in a zero mention it is the id of the word that the empty word follows, and
// `empty_index` is the empty word's index.
struct WordPosition {
  std::int32_t id = 0;
  std::optional<std::int32_t> empty_index;

  bool operator==(const WordPosition&) const = default;
};

class CorefMention {
 public:
  // Throws std::invalid_argument for a negative sentence; positions are checked only when the
  // chain is stored in a document.
  CorefMention(std::int32_t sentence, WordPosition start_word, WordPosition end_word);

  std::int32_t sentence() const { return sentence_; }
  const WordPosition& start_word() const { return start_word_; }
  const WordPosition& end_word() const { return end_word_; }
  // A zero mention names one empty word; a regular one a range of regular words.
  bool is_zero() const { return start_word_.empty_index || end_word_.empty_index; }

 private:
  std::int32_t sentence_;
  WordPosition start_word_;
  WordPosition end_word_;
};

class CorefChain {
 public:
  // Throws std::invalid_argument for a negative index, or a representative index that is
  // negative or not below the number of mentions.
  CorefChain(std::int32_t index, std::vector<CorefMention> mentions,
             std::string representative_text,
             std::optional<std::int32_t> representative_index = std::nullopt);

  std::int32_t index() const { return index_; }
  const std::vector<CorefMention>& mentions() const { return mentions_; }
  const std::string& representative_text() const { return representative_text_; }
  std::optional<std::int32_t> representative_index() const { return representative_index_; }

 private:
  std::int32_t index_;
  std::vector<CorefMention> mentions_;
  std::string representative_text_;
  std::optional<std::int32_t> representative_index_;
};

// One word's membership in one mention of one chain. The chain is the document's own shared
// copy, so every attachment of a chain and Document::coref hand out the same object.
class CorefAttachment {
 public:
  CorefAttachment(std::shared_ptr<CorefChain> chain, bool is_start, bool is_end,
                  bool is_representative)
      : chain_(std::move(chain)),
        is_start_(is_start),
        is_end_(is_end),
        is_representative_(is_representative) {}

  const std::shared_ptr<CorefChain>& chain() const { return chain_; }
  bool is_start() const { return is_start_; }
  bool is_end() const { return is_end_; }
  bool is_representative() const { return is_representative_; }

 private:
  std::shared_ptr<CorefChain> chain_;
  bool is_start_;
  bool is_end_;
  bool is_representative_;
};

}  // namespace corvane
