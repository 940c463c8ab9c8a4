// Writing the dict form: one list per sentence, one plain dict per multi-word-token range line,
// word and empty word, in CoNLL-U line order. An optional key is written only when its value is
// set (a list only when it is not empty). Token whitespace travels in "misc" as spacing entries.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/document.h"
#include "core/misc_spacing.h"
#include "python/dict_form_keys.h"
#include "python/document_forms.h"

namespace nb = nanobind;

namespace corvane::python {

namespace {

void put(nb::dict& dict, PyObject* key, nb::handle value) {
  if (PyDict_SetItem(dict.ptr(), key, value.ptr()) != 0) nb::raise_python_error();
}

template <typename T>
void put(nb::dict& dict, PyObject* key, T&& value) {
  put(dict, key, nb::handle(nb::cast(std::forward<T>(value))));
}

template <typename T>
void put_if_set(nb::dict& dict, PyObject* key, const std::optional<T>& value) {
  if (value) put(dict, key, *value);
}

void put_if_any(nb::dict& dict, PyObject* key, const std::vector<std::string>& values) {
  if (!values.empty()) put(dict, key, values);
}

// The token's own annotations that the word of a one-word token carries in Token.to_dict.
struct TokenExtras {
  std::optional<std::string> ner;
  std::vector<std::string> multi_ner;
};

nb::dict word_dict(const Word& word, const TokenExtras* extras) {
  const DictFormKeys& k = dict_form_keys();
  nb::dict dict;
  put(dict, k.id, word_id(word));
  put(dict, k.text, word.text());
  put_if_set(dict, k.lemma, word.lemma());
  put_if_set(dict, k.upos, word.upos());
  put_if_set(dict, k.xpos, word.xpos());
  put_if_set(dict, k.feats, word.feats());
  put_if_set(dict, k.head, word.head());
  put_if_set(dict, k.deprel, word.deprel());
  put_if_set(dict, k.deps, word.deps());
  put_if_set(dict, k.misc, word.misc());
  put_if_set(dict, k.start_char, word.start_char());
  put_if_set(dict, k.end_char, word.end_char());
  put_if_set(dict, k.manual_expansion, word.manual_expansion());
  if (extras) {
    put_if_set(dict, k.ner, extras->ner);
    put_if_any(dict, k.multi_ner, extras->multi_ner);
  }
  put_if_any(dict, k.morphemes, word.morphemes());
  const std::vector<CorefAttachment> attachments = word.coref_chains();
  if (!attachments.empty()) {
    nb::list list;
    for (const CorefAttachment& attachment : attachments) list.append(attachment_to_json(attachment));
    put(dict, k.coref_chains, list);
  }
  return dict;
}

// Sets "misc" to the rebuilt value when there is one: in place when the key exists, else as the
// last key (a dict keeps the position of a key that is assigned again).
void put_rebuilt_misc(nb::dict& dict, const std::optional<std::string>& misc,
                      const std::string& spaces_before, const std::string& spaces_after) {
  put_if_set(dict, dict_form_keys().misc, build_token_misc(misc, spaces_before, spaces_after));
}

void append_token_dicts(const Token& token, nb::list& out) {
  const DictFormKeys& k = dict_form_keys();
  const auto [first, last] = token.id_range();
  const std::string spaces_before = token.spaces_before();
  const std::string spaces_after = token.spaces_after();
  if (first != last) {
    nb::dict range;
    put(range, k.id, token_id(token));
    put(range, k.text, token.text());
    put_rebuilt_misc(range, token.misc(), spaces_before, spaces_after);
    put_if_set(range, k.ner, token.ner());
    put_if_any(range, k.multi_ner, token.multi_ner());
    put_if_set(range, k.start_char, token.start_char());
    put_if_set(range, k.end_char, token.end_char());
    put_if_set(range, k.manual_expansion, token.manual_expansion());
    out.append(range);
    // The whitespace of a multi-word token is written once, on its range; its words get none.
    static const std::string kNone;
    static const std::string kOneSpace = " ";
    for (const Word& word : token.words()) {
      nb::dict dict = word_dict(word, nullptr);
      put_rebuilt_misc(dict, word.misc(), kNone, kOneSpace);
      out.append(dict);
    }
    return;
  }
  const TokenExtras extras{token.ner(), token.multi_ner()};
  for (const Word& word : token.words()) {
    nb::dict dict = word_dict(word, &extras);
    put_rebuilt_misc(dict, word.misc(), spaces_before, spaces_after);
    out.append(dict);
  }
}

}  // namespace

nb::object id_to_python(const WordPosition& position) {
  if (position.empty_index) return nb::make_tuple(position.id, *position.empty_index);
  return nb::int_(position.id);
}

nb::tuple token_id(const Token& token) {
  const auto [first, last] = token.id_range();
  if (first == last) return nb::make_tuple(first);
  return nb::make_tuple(first, last);
}

nb::object word_id(const Word& word) {
  return id_to_python(WordPosition{word.id_value(), word.empty_index()});
}

nb::dict word_to_dict(const Word& word) { return word_dict(word, nullptr); }

nb::list token_to_dict(const Token& token) {
  nb::list out;
  append_token_dicts(token, out);
  return out;
}

nb::list sentence_to_dict(const Sentence& sentence) {
  nb::list out;
  // Empty words go before the first token whose first id is larger than theirs, in stored order:
  // the first one that does not fit holds back every later one.
  const WordSequence empty_words = sentence.empty_words();
  std::uint64_t cursor = 0;
  for (const Token& token : sentence.tokens()) {
    const std::int32_t first = token.id_range().first;
    while (cursor < empty_words.size()) {
      Word empty = empty_words.at(static_cast<std::int64_t>(cursor));
      if (empty.id_value() >= first) break;
      out.append(word_dict(empty, nullptr));
      ++cursor;
    }
    append_token_dicts(token, out);
  }
  for (; cursor < empty_words.size(); ++cursor)
    out.append(word_dict(empty_words.at(static_cast<std::int64_t>(cursor)), nullptr));
  return out;
}

nb::list document_to_dict(const Document& document) {
  nb::list out;
  for (const Sentence& sentence : document.sentences()) out.append(sentence_to_dict(sentence));
  return out;
}

nb::dict span_to_dict(const Span& span) {
  const DictFormKeys& k = dict_form_keys();
  nb::dict dict;
  put(dict, k.text, span.text());
  put(dict, k.type, span.type());
  put(dict, k.start_char, span.start_char());
  put(dict, k.end_char, span.end_char());
  return dict;
}

nb::dict attachment_to_json(const CorefAttachment& attachment) {
  const DictFormKeys& k = dict_form_keys();
  nb::dict dict;
  put(dict, k.index, attachment.chain()->index());
  put(dict, k.representative_text, attachment.chain()->representative_text());
  if (attachment.is_start()) put(dict, k.is_start, nb::handle(Py_True));
  if (attachment.is_end()) put(dict, k.is_end, nb::handle(Py_True));
  if (attachment.is_representative()) put(dict, k.is_representative, nb::handle(Py_True));
  return dict;
}

}  // namespace corvane::python
