/*
 * Builds an empty storage over a text, with each prefix column holding one leading zero.
 */
#include "core/document_storage.h"

namespace corvane {

DocumentStorage::DocumentStorage(std::string text)
    : code_points(std::move(text)),
      sentence_first_token{0},
      sentence_first_word{0},
      sentence_first_span{0} {}

}  // namespace corvane
