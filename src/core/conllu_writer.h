#pragma once

// CoNLL-U text of documents and sentences (Document::to_conll, Sentence::to_conll): comment
// lines, then one line per multi-word-token range, word and empty word, ten TAB-separated
// columns each. Token whitespace travels in MISC as spacing entries, the same way the dict form
// writes it, so that a sentence's text can be rebuilt from its CoNLL-U.

#include <cstdint>
#include <string>

#include "core/document_storage.h"

namespace corvane {

// Appends the line of word w (no line feed).
void write_conllu_word_line(const DocumentStorage& storage, std::uint32_t word, std::string& out);
// Appends the range line of multi-word token t (no line feed).
void write_conllu_range_line(const DocumentStorage& storage, std::uint32_t token, std::string& out);
// The MISC column of word w: its misc with the spacing entries of its one-word token, then
// "Morphemes=" and its morphemes; "_" when empty.
// Every value is written on one line, in one column: a TAB or a character that breaks lines
// (LF, VT, FF, CR, U+001C-001E, U+0085, U+2028, U+2029) inside a column value, or a character
// that breaks lines inside a comment, is written as a space.
std::string conllu_misc_field(const DocumentStorage& storage, std::uint32_t word);
std::string format_decimal(std::uint64_t value);

}  // namespace corvane
