#pragma once

// Where the word an error is about stands, written as a Python user would reach it, for a note
// beside the model's fixed message.

#include <cstddef>
#include <string>

#include "core/document_handles.h"

namespace corvane {

// "in doc.sentences[1], word 3 'cat'": the sentence's index in doc.sentences, counted from 0,
// then the word's id as CoNLL-U numbers it ("3.1" for an empty word) and its text, quoted and
// cut as input in a note is (core/quoted_input.h).
std::string word_place(const Word& word);

// "sentences[0][2]": a word of a list of sentences that a model was handed instead of a
// document, subscripted as the caller subscripts its argument.
std::string listed_word_place(std::size_t sentence, std::size_t word);

}  // namespace corvane
