#pragma once

// Small builders for document records, shared by the document-model tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/document.h"

namespace corvane::testing {

inline WordSpec word_spec(std::int32_t id, std::string text) {
  WordSpec word;
  word.id = id;
  word.text = std::move(text);
  return word;
}

inline WordSpec empty_word_spec(std::int32_t id, std::int32_t empty_index, std::string text) {
  WordSpec word = word_spec(id, std::move(text));
  word.empty_index = empty_index;
  return word;
}

// A one-word token whose word has the same id and text.
inline TokenSpec token_spec(std::int32_t id, std::string text,
                            std::optional<std::int32_t> start = std::nullopt,
                            std::optional<std::int32_t> end = std::nullopt) {
  TokenSpec token;
  token.id_start = token.id_end = id;
  token.text = text;
  token.start_char = start;
  token.end_char = end;
  token.words.push_back(word_spec(id, std::move(text)));
  return token;
}

// A sentence of one-word tokens with ids from 1, without offsets.
inline SentenceSpec sentence_spec(const std::vector<std::string>& texts) {
  SentenceSpec sentence;
  for (std::size_t i = 0; i < texts.size(); ++i)
    sentence.tokens.push_back(token_spec(static_cast<std::int32_t>(i + 1), texts[i]));
  return sentence;
}

// Runs `call` and expects it to throw `Error` with exactly `message`.
template <typename Error, typename Call>
void expect_error(Call&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected an error: " << message;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace corvane::testing
