/*
 * Builds the short location notes for error messages: either the document form, with the sentence
 * index, the CoNLL-U word id and the quoted text, or the bare two-index subscript form for a list
 * of sentences.
 */
#include "models/shared/word_place.h"

#include "core/quoted_input.h"

namespace corvane {

std::string word_place(const Word& word) {
  std::string place = "in doc.sentences[";
  place += std::to_string(word.sent().index());
  place += "], word ";
  place += std::to_string(word.id_value());
  if (const auto empty = word.empty_index()) {
    place += '.';
    place += std::to_string(*empty);
  }
  place += ' ';
  place += quoted_input(word.text());
  return place;
}

std::string listed_word_place(std::size_t sentence, std::size_t word) {
  std::string place = "sentences[";
  place += std::to_string(sentence);
  place += "][";
  place += std::to_string(word);
  place += ']';
  return place;
}

}  // namespace corvane
