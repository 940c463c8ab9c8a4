// Reading the dict form back into build records. The entry ids decide what each entry is: a
// pair (a, b) with a < b opens a multi-word range, a pair with a >= b is an empty word, a single
// id is a word of the open range or a one-word token. Values are checked as they are read; the
// document build checks ids, ranges and texts.
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "core/document.h"
#include "core/misc_spacing.h"
#include "python/dict_form_keys.h"
#include "python/document_forms.h"

namespace nb = nanobind;

namespace corvane::python {

namespace {

// A lower bound of what a sequence holds is all that its len() tells: it comes from the caller's
// object and may claim far more than it yields, so it never sizes a reservation beyond this.
constexpr Py_ssize_t kMostSentencesReserved = 4096;

// Iterates any iterable, handing each item to `visit`; errors of the iteration pass through.
template <typename Visit>
void for_each_item(nb::handle iterable, Visit&& visit) {
  nb::object iterator = nb::steal(PyObject_GetIter(iterable.ptr()));
  if (!iterator.is_valid()) nb::raise_python_error();
  while (true) {
    nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
    if (!item.is_valid()) {
      if (PyErr_Occurred()) nb::raise_python_error();
      return;
    }
    visit(item);
  }
}

// A missing key and a key holding None read the same.
nb::object dict_get_or_none(nb::handle entry, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(entry.ptr(), key);
  if (value == nullptr && PyErr_Occurred()) nb::raise_python_error();
  if (value == nullptr || value == Py_None) return nb::none();
  return nb::borrow(value);
}

std::string cast_string_or_bad_cast(nb::handle value) {
  std::string text;
  if (!nb::try_cast(value, text, false)) raise_bad_cast();
  return text;
}

std::optional<std::string> read_optional_field(nb::handle entry, PyObject* key) {
  nb::object value = dict_get_or_none(entry, key);
  if (value.is_none()) return std::nullopt;
  std::string text = cast_string_or_bad_cast(value);
  if (text == "_") return std::nullopt;
  return text;
}

// Character offsets are stored in signed 32-bit columns, where -1 means absent: a value that
// does not fit is refused rather than wrapped into another value or into the absent marker.
std::optional<std::int32_t> read_optional_count(nb::handle entry, PyObject* key) {
  nb::object value = dict_get_or_none(entry, key);
  if (value.is_none()) return std::nullopt;
  const auto count = cast_integer_or_bad_cast<std::int64_t>(value);
  if (count < 0) throw std::invalid_argument(std::string(PyUnicode_AsUTF8(key)) + " cannot be negative");
  if (count > std::numeric_limits<std::int32_t>::max())
    throw std::invalid_argument(std::string(PyUnicode_AsUTF8(key)) +
                                " cannot be larger than 2147483647");
  return static_cast<std::int32_t>(count);
}

std::optional<bool> read_optional_bool(nb::handle entry, PyObject* key) {
  nb::object value = dict_get_or_none(entry, key);
  if (value.is_none()) return std::nullopt;
  if (value.ptr() == Py_True) return true;
  if (value.ptr() == Py_False) return false;
  raise_bad_cast();
}

// A str is a list of one; any other value is read as a list of str: a sequence other than str
// and bytes, item by item. Its items are iterated rather than copied into a tuple first, since a
// tuple would be sized from the sequence's own claim of its length.
std::vector<std::string> read_string_list_field(nb::handle entry, PyObject* key) {
  nb::object value = dict_get_or_none(entry, key);
  if (value.is_none()) return {};
  if (PyUnicode_Check(value.ptr())) return {cast_string_or_bad_cast(value)};
  if (PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr())) raise_bad_cast();
  std::vector<std::string> strings;
  for_each_item(value, [&](nb::handle item) { strings.push_back(cast_string_or_bad_cast(item)); });
  return strings;
}

std::string read_text(nb::handle entry) {
  const DictFormKeys& keys = dict_form_keys();
  nb::object value = dict_get_or_none(entry, keys.text);
  if (value.is_none()) return {};
  return cast_string_or_bad_cast(value);
}

struct EntryId {
  std::int32_t first;
  std::optional<std::int32_t> second;
};

EntryId read_token_id(nb::handle entry) {
  const DictFormKeys& keys = dict_form_keys();
  nb::object value = dict_get_or_none(entry, keys.id);
  if (value.is_none()) throw std::invalid_argument("every token entry must contain an id");
  if (PyLong_Check(value.ptr())) return {cast_integer_or_bad_cast<std::int32_t>(value), {}};
  const Py_ssize_t length = PyObject_Length(value.ptr());
  if (length < 0) nb::raise_python_error();
  if (length != 1 && length != 2)
    throw std::invalid_argument("an id must be an int or a one/two-element sequence");
  auto item = [&](Py_ssize_t i) {
    nb::object element = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!element.is_valid()) nb::raise_python_error();
    return cast_integer_or_bad_cast<std::int32_t>(element);
  };
  EntryId id{item(0), {}};
  if (length == 2) id.second = item(1);
  return id;
}

// The character offsets and the manual-expansion flag, which tokens and words both carry.
template <typename Spec>
void read_offsets_and_expansion(nb::handle entry, Spec& spec) {
  const DictFormKeys& keys = dict_form_keys();
  spec.start_char = read_optional_count(entry, keys.start_char);
  spec.end_char = read_optional_count(entry, keys.end_char);
  spec.manual_expansion = read_optional_bool(entry, keys.manual_expansion);
}

TokenSpec read_token_entry(nb::handle entry, std::int32_t first, std::int32_t last) {
  const DictFormKeys& keys = dict_form_keys();
  TokenSpec token;
  token.id_start = first;
  token.id_end = last;
  token.text = read_text(entry);
  token.misc = read_optional_field(entry, keys.misc);
  token.ner = read_optional_field(entry, keys.ner);
  token.multi_ner = read_string_list_field(entry, keys.multi_ner);
  read_offsets_and_expansion(entry, token);
  token.spaces_before = read_optional_field(entry, keys.spaces_before).value_or("");
  token.spaces_after = read_optional_field(entry, keys.spaces_after).value_or(" ");
  // Spacing entries of the misc override the two whitespace keys.
  normalize_misc_spacing(token);
  return token;
}

WordSpec read_word_entry(nb::handle entry, const EntryId& id) {
  const DictFormKeys& keys = dict_form_keys();
  WordSpec word;
  word.id = id.first;
  word.empty_index = id.second;
  word.text = read_text(entry);
  word.lemma = read_optional_field(entry, keys.lemma);
  word.upos = read_optional_field(entry, keys.upos);
  word.xpos = read_optional_field(entry, keys.xpos);
  word.feats = read_optional_field(entry, keys.feats);
  nb::object head = dict_get_or_none(entry, keys.head);
  const bool head_absent =
      head.is_none() ||
      (PyUnicode_Check(head.ptr()) && PyUnicode_CompareWithASCIIString(head.ptr(), "_") == 0);
  if (!head_absent) word.head = cast_integer_or_bad_cast<std::int32_t>(head);
  word.deprel = read_optional_field(entry, keys.deprel);
  word.deps = read_optional_field(entry, keys.deps);
  word.misc = read_optional_field(entry, keys.misc);
  read_offsets_and_expansion(entry, word);
  word.morphemes = read_string_list_field(entry, keys.morphemes);
  return word;
}

SentenceSpec read_sentence_entries(nb::handle sentence) {
  SentenceSpec record;
  // The multi-word range that later single ids may still join, by its index in record.tokens.
  std::optional<std::size_t> open_range;
  for_each_item(sentence, [&](nb::handle entry) {
    if (!PyDict_Check(entry.ptr()))
      throw std::invalid_argument("each sentence entry must be a dictionary");
    const EntryId id = read_token_id(entry);
    if (id.second && id.first < *id.second) {
      record.tokens.push_back(read_token_entry(entry, id.first, *id.second));
      open_range = record.tokens.size() - 1;
      return;
    }
    if (id.second) {
      record.empty_words.push_back(read_word_entry(entry, id));
      return;
    }
    WordSpec word = read_word_entry(entry, id);
    if (open_range && id.first <= record.tokens[*open_range].id_end) {
      TokenSpec& range = record.tokens[*open_range];
      range.words.push_back(std::move(word));
      if (id.first == range.id_end) open_range.reset();
      return;
    }
    TokenSpec token = read_token_entry(entry, id.first, id.first);
    word.misc = token.misc;
    token.words.push_back(std::move(word));
    record.tokens.push_back(std::move(token));
    open_range.reset();
  });
  return record;
}

}  // namespace

Document document_from_dict(nb::handle sentences, nb::handle text) {
  const Py_ssize_t claimed = PyObject_Length(sentences.ptr());
  if (claimed < 0) nb::raise_python_error();
  std::vector<SentenceSpec> records;
  records.reserve(static_cast<std::size_t>(std::min(claimed, kMostSentencesReserved)));
  for_each_item(sentences, [&](nb::handle sentence) {
    if (!PySequence_Check(sentence.ptr()) || PyUnicode_Check(sentence.ptr()))
      throw std::invalid_argument("each document sentence must be a sequence");
    records.push_back(read_sentence_entries(sentence));
  });
  std::string document_text;
  if (!text.is_none()) document_text = cast_string_or_bad_cast(text);
  return Document(std::move(document_text), records);
}

}  // namespace corvane::python
