// Entity spans are derived from the tokens' BIOES tags (E and L both end a span, S and U both
// mark a single token) and are only ever rebuilt as a whole.
#include <stdexcept>
#include <string_view>

#include "core/document_storage.h"

namespace corvane {

namespace {

// A typed tag has at least three bytes and a hyphen second: prefix letter, '-', type.
struct Tag {
  char prefix = 'O';
  std::string_view type;
  bool typed = false;
};

Tag read_tag(const StringPool& pool, PoolId id) {
  Tag tag;
  if (id == kAbsentString) return tag;
  const std::string& text = pool.at(id);
  if (text.size() >= 3 && text[1] == '-') {
    tag.prefix = text[0];
    tag.type = std::string_view(text).substr(2);
    tag.typed = true;
  }
  return tag;
}

}  // namespace

void DocumentStorage::rebuild_entities() {
  span_sentence.clear();
  span_token_start.clear();
  span_token_end.clear();
  span_word_start.clear();
  span_word_end.clear();
  span_text.clear();
  span_type.clear();
  span_start_char.clear();
  span_end_char.clear();
  sentence_first_span.assign(1, 0);

  const std::uint64_t sentences = sentence_count();
  for (std::uint32_t s = 0; s < sentences; ++s) {
    const std::uint32_t a = sentence_first_token.at(s);
    const std::uint32_t b = sentence_first_token.at(s + 1);
    std::uint32_t i = a;
    while (i < b) {
      const Tag tag = read_tag(pool, token_ner.at(i));
      if (!tag.typed || tag.prefix == 'O') {
        ++i;
        continue;
      }
      std::uint32_t end = i + 1;
      if (tag.prefix == 'B') {
        while (end < b) {
          const Tag next = read_tag(pool, token_ner.at(end));
          if (!next.typed || next.type != tag.type ||
              (next.prefix != 'I' && next.prefix != 'E' && next.prefix != 'L'))
            break;
          ++end;
          if (next.prefix == 'E' || next.prefix == 'L') break;
        }
      }
      // The tag's type is copied: interning the span's strings may grow the pool under it.
      add_entity_span(s, i, end, std::string(tag.type));
      i = end;
    }
    sentence_first_span.push_back(static_cast<std::uint32_t>(span_count()));
  }
}

void DocumentStorage::add_entity_span(std::uint32_t sentence, std::uint32_t first_token,
                                      std::uint32_t end_token, const std::string& type) {
  if (sentence >= sentence_count() || first_token >= end_token || end_token > token_count())
    throw std::out_of_range("an entity span is outside the document");
  const std::uint32_t last = end_token - 1;
  const std::int32_t start = token_start_char[first_token];
  const std::int32_t end = token_end_char[last];
  const PoolId text = usable_char_range(start, end)
                          ? pool.intern(code_points.slice(start, end))
                          : pool.intern(join_token_text(first_token, end_token));
  const PoolId type_id = pool.intern(type);
  span_sentence.push_back(sentence);
  span_token_start.push_back(first_token);
  span_token_end.push_back(end_token);
  span_word_start.push_back(token_first_word[first_token]);
  span_word_end.push_back(token_word_end[last]);
  span_text.push_back(text);
  span_type.push_back(type_id);
  span_start_char.push_back(start);
  span_end_char.push_back(end);
}

}  // namespace corvane
