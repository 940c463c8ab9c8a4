// Reading the dict form back into build records. The entry ids decide what each entry is: a
// pair (a, b) with a < b opens a multi-word range, a pair with a >= b is an empty word, a single
// id is a word of the open range or a one-word token. Values are checked as they are read; the
// document build checks ids, ranges and texts.
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "core/document.h"
#include "core/misc_spacing.h"
#include "core/records_text.h"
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

// "sentences[1][0]": where an entry stands, as the caller's subscripts write it.
std::string entry_place(std::size_t sentence, std::size_t entry) {
  return "sentences[" + std::to_string(sentence) + "][" + std::to_string(entry) + "]";
}

// One entry of the dict form and where it stands: sentence and entry index, written as the
// caller's own subscripts ("sentences[1][0]") once a failure needs them. A value that does not
// convert is a "bad cast", whose note names the value and what was wrong with it:
// "sentences[1][0]['head']: 4294967296 does not fit 32 bits".
class EntryReader {
 public:
  EntryReader(nb::handle entry, std::size_t sentence, std::size_t index)
      : entry_(entry), sentence_(sentence), index_(index) {}

  nb::object get(PyObject* key) const { return dict_get_or_none(entry_, key); }
  bool has(PyObject* key) const {
    const int found = PyDict_Contains(entry_.ptr(), key);
    if (found < 0) PyErr_Clear();
    return found == 1;
  }

  // "sentences[1][0]", or with a key "sentences[1][0]['head']".
  std::string place() const { return entry_place(sentence_, index_); }
  std::string place(PyObject* key) const {
    return place() + "['" + PyUnicode_AsUTF8(key) + "']";
  }

  std::string string(PyObject* key, nb::handle value) const {
    std::string text;
    if (!nb::try_cast(value, text, false)) raise_bad_cast(place_note(place(key), why_not_str(value)));
    return text;
  }

  // `place` names the value: the key's, or an element of it.
  std::int32_t int32(const std::string& place, nb::handle value) const {
    return cast_integer_or_bad_cast<std::int32_t>(value, place);
  }

  // None or missing is the empty string; any str is kept as it is.
  std::string text() const {
    PyObject* key = dict_form_keys().text;
    nb::object value = get(key);
    if (value.is_none()) return {};
    return string(key, value);
  }

  std::optional<std::string> optional_field(PyObject* key) const {
    nb::object value = get(key);
    if (value.is_none()) return std::nullopt;
    std::string text = string(key, value);
    if (text == "_") return std::nullopt;
    return text;
  }

  // Character offsets are stored in signed 32-bit columns, where -1 means absent: a value that
  // does not fit is refused rather than wrapped into another value or into the absent marker.
  std::optional<std::int32_t> optional_count(PyObject* key) const {
    nb::object value = get(key);
    if (value.is_none()) return std::nullopt;
    std::int64_t count;
    if (!nb::try_cast(value, count, true)) {
      if (!PyLong_Check(value.ptr()))
        raise_bad_cast(place_note(place(key), why_not_integer(value, 64)));
      // An int beyond 64 bits is too large or negative, as smaller ones are.
      const bool negative = PyObject_RichCompareBool(value.ptr(), nb::int_(0).ptr(), Py_LT) == 1;
      count = negative ? -1 : std::numeric_limits<std::int64_t>::max();
    }
    const std::string name = PyUnicode_AsUTF8(key);
    if (count < 0)
      throw NotedError<std::invalid_argument>(name + " cannot be negative", place_of_number(key, value));
    if (count > std::numeric_limits<std::int32_t>::max())
      throw NotedError<std::invalid_argument>(name + " cannot be larger than 2147483647",
                                              place_of_number(key, value));
    return static_cast<std::int32_t>(count);
  }

  std::optional<bool> optional_bool(PyObject* key) const {
    nb::object value = get(key);
    if (value.is_none()) return std::nullopt;
    if (value.ptr() == Py_True) return true;
    if (value.ptr() == Py_False) return false;
    raise_bad_cast(place_note(place(key), type_name_of(value) + " is not True or False"));
  }

  // None, missing or "_" is absent; anything else converts as an integer argument would.
  std::optional<std::int32_t> optional_head(PyObject* key) const {
    nb::object value = get(key);
    if (value.is_none() || (PyUnicode_Check(value.ptr()) &&
                            PyUnicode_CompareWithASCIIString(value.ptr(), "_") == 0))
      return std::nullopt;
    return int32(place(key), value);
  }

  // A str is a list of one; any other value is read as a list of str: a sequence other than str
  // and bytes, item by item. Its items are iterated rather than copied into a tuple first, since
  // a tuple would be sized from the sequence's own claim of its length.
  std::vector<std::string> string_list(PyObject* key) const {
    nb::object value = get(key);
    if (value.is_none()) return {};
    if (PyUnicode_Check(value.ptr())) return {string(key, value)};
    if (PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr()))
      raise_bad_cast(
          place_note(place(key), type_name_of(value) + " is neither a str nor a list of str"));
    std::vector<std::string> strings;
    for_each_item(value, [&](nb::handle item) {
      std::string text;
      if (!nb::try_cast(item, text, false))
        raise_bad_cast(place_note(place(key) + "[" + std::to_string(strings.size()) + "]",
                                  why_not_str(item)));
      strings.push_back(std::move(text));
    });
    return strings;
  }

 private:
  // "sentences[0][0]['start_char']: -1", the value as the caller wrote it (an int, or what
  // converts to one).
  std::string place_of_number(PyObject* key, nb::handle value) const {
    const std::optional<std::string> digits = decimal_text(value);
    return digits ? place_note(place(key), *digits) : place(key);
  }

  nb::handle entry_;
  std::size_t sentence_;
  std::size_t index_;
};

struct EntryId {
  std::int32_t first;
  std::optional<std::int32_t> second;
};

EntryId read_token_id(const EntryReader& entry) {
  PyObject* key = dict_form_keys().id;
  nb::object value = entry.get(key);
  if (value.is_none())
    throw NotedError<std::invalid_argument>(
        "every token entry must contain an id",
        entry.has(key) ? entry.place(key) + " is None" : entry.place() + " has no 'id'");
  if (PyLong_Check(value.ptr())) return {entry.int32(entry.place(key), value), {}};
  const Py_ssize_t length = PyObject_Length(value.ptr());
  if (length < 0) nb::raise_python_error();
  if (length != 1 && length != 2)
    throw NotedError<std::invalid_argument>(
        "an id must be an int or a one/two-element sequence",
        place_note(entry.place(key), type_name_of(value) + " of length " + std::to_string(length)));
  auto item = [&](Py_ssize_t i) {
    nb::object element = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!element.is_valid()) nb::raise_python_error();
    return entry.int32(entry.place(key) + "[" + std::to_string(i) + "]", element);
  };
  EntryId id{item(0), {}};
  if (length == 2) id.second = item(1);
  return id;
}

// The character offsets and the manual-expansion flag, which tokens and words both carry.
template <typename Spec>
void read_offsets_and_expansion(const EntryReader& entry, Spec& spec) {
  const DictFormKeys& keys = dict_form_keys();
  spec.start_char = entry.optional_count(keys.start_char);
  spec.end_char = entry.optional_count(keys.end_char);
  spec.manual_expansion = entry.optional_bool(keys.manual_expansion);
}

TokenSpec read_token_entry(const EntryReader& entry, std::int32_t first, std::int32_t last) {
  const DictFormKeys& keys = dict_form_keys();
  TokenSpec token;
  token.id_start = first;
  token.id_end = last;
  token.text = entry.text();
  token.misc = entry.optional_field(keys.misc);
  token.ner = entry.optional_field(keys.ner);
  token.multi_ner = entry.string_list(keys.multi_ner);
  read_offsets_and_expansion(entry, token);
  token.spaces_before = entry.optional_field(keys.spaces_before).value_or("");
  token.spaces_after = entry.optional_field(keys.spaces_after).value_or(" ");
  // Spacing entries of the misc override the two whitespace keys.
  normalize_misc_spacing(token);
  return token;
}

WordSpec read_word_entry(const EntryReader& entry, const EntryId& id) {
  const DictFormKeys& keys = dict_form_keys();
  WordSpec word;
  word.id = id.first;
  word.empty_index = id.second;
  word.text = entry.text();
  word.lemma = entry.optional_field(keys.lemma);
  word.upos = entry.optional_field(keys.upos);
  word.xpos = entry.optional_field(keys.xpos);
  word.feats = entry.optional_field(keys.feats);
  word.head = entry.optional_head(keys.head);
  word.deprel = entry.optional_field(keys.deprel);
  word.deps = entry.optional_field(keys.deps);
  word.misc = entry.optional_field(keys.misc);
  read_offsets_and_expansion(entry, word);
  word.morphemes = entry.string_list(keys.morphemes);
  return word;
}

SentenceSpec read_sentence_entries(nb::handle sentence, std::size_t sentence_index) {
  SentenceSpec record;
  // The multi-word range that later single ids may still join, by its index in record.tokens.
  std::optional<std::size_t> open_range;
  std::size_t entry_index = 0;
  for_each_item(sentence, [&](nb::handle item) {
    if (!PyDict_Check(item.ptr()))
      throw NotedError<std::invalid_argument>(
          "each sentence entry must be a dictionary",
          place_note(entry_place(sentence_index, entry_index), type_name_of(item) + " is not a dict"));
    const EntryReader entry(item, sentence_index, entry_index++);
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
      throw NotedError<std::invalid_argument>(
          "each document sentence must be a sequence",
          place_note("sentences[" + std::to_string(records.size()) + "]",
                     type_name_of(sentence) + " is not a sequence of entries"));
    records.push_back(read_sentence_entries(sentence, records.size()));
  });
  // Without a text, the text is the one the tokens and their spacing describe, when it agrees
  // with the offsets they carry; otherwise the document has none.
  std::string document_text;
  if (text.is_none()) {
    document_text = text_of_records(records).value_or(std::string());
  } else if (!nb::try_cast(text, document_text, false)) {
    raise_bad_cast(place_note("text", PyUnicode_Check(text.ptr())
                                          ? why_not_str(text)
                                          : type_name_of(text) + " is neither a str nor None"));
  }
  return Document(std::move(document_text), records);
}

}  // namespace corvane::python
