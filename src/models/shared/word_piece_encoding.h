#pragma once

// The result of every subword tokenizer's encode: three parallel vectors, one entry per subword.

#include <cstdint>
#include <vector>

namespace corvane {

struct WordPieceEncoding {
  // Vocabulary ids, one per subword, in order (CLS first and SEP last when special tokens were
  // asked for).
  std::vector<std::int64_t> input_ids;
  // 1 for every entry.
  std::vector<std::int64_t> attention_mask;
  // The 0-based position of each subword's word in the input list; -1 for CLS and SEP.
  std::vector<std::int64_t> word_ids;
};

}  // namespace corvane

namespace corvane {

// The encode step shared by the three tokenizers: CLS (word id -1) when asked, then the ids of
// each word in order, appended by encode_one(word, input_ids) and tagged with the word's
// position, then SEP (word id -1); the attention mask is all ones. A word that appends no id
// leaves no trace.
template <typename Words, typename EncodeOne>
WordPieceEncoding encode_word_list(const Words& words, bool add_special_tokens, std::int64_t cls_id,
                                   std::int64_t sep_id, EncodeOne&& encode_one) {
  WordPieceEncoding encoding;
  encoding.input_ids.reserve(words.size() + 2);
  encoding.word_ids.reserve(words.size() + 2);
  if (add_special_tokens) {
    encoding.input_ids.push_back(cls_id);
    encoding.word_ids.push_back(-1);
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    encode_one(words[i], encoding.input_ids);
    encoding.word_ids.resize(encoding.input_ids.size(), static_cast<std::int64_t>(i));
  }
  if (add_special_tokens) {
    encoding.input_ids.push_back(sep_id);
    encoding.word_ids.push_back(-1);
  }
  encoding.attention_mask.assign(encoding.input_ids.size(), 1);
  return encoding;
}

}  // namespace corvane
