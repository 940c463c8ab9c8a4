// ConstituencyTree, CorefMention, CorefChain and CorefAttachment: the document values that
// Python can also build itself, so that trees can be put on sentences and chains on documents.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/document.h"
#include "python/document_forms.h"

namespace nb = nanobind;

namespace corvane::python {

namespace {

// A mention position, given as the argument `name`: an int (bool included) is a regular
// position; anything else must hold exactly two items, the id and empty index of an empty word.
// Errors that Python raises while the length or an item is read pass through; a value that is no
// 32-bit int is a "bad cast", whose note names it ("start_word[1]: ...").
WordPosition read_word_position(nb::handle value, const std::string& name) {
  if (PyLong_Check(value.ptr())) return {cast_integer_or_bad_cast<std::int32_t>(value, name), {}};
  const Py_ssize_t length = PyObject_Length(value.ptr());
  if (length < 0) nb::raise_python_error();
  if (length != 2)
    throw std::invalid_argument("a zero-anaphora word position must contain two integers");
  WordPosition position;
  for (Py_ssize_t i = 0; i < 2; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!item.is_valid()) nb::raise_python_error();
    const auto number =
        cast_integer_or_bad_cast<std::int32_t>(item, name + "[" + std::to_string(i) + "]");
    if (i == 0)
      position.id = number;
    else
      position.empty_index = number;
  }
  return position;
}

}  // namespace

void init_trees_and_coref(nb::module_& m) {
  nb::class_<CorefMention>(m, "CorefMention")
      .def(
          "__init__",
          [](CorefMention* self, std::int32_t sentence, nb::handle start_word,
             nb::handle end_word) {
            const WordPosition end = read_word_position(end_word, "end_word");
            const WordPosition start = read_word_position(start_word, "start_word");
            new (self) CorefMention(sentence, start, end);
          },
          nb::arg("sentence"), nb::arg("start_word"), nb::arg("end_word"))
      .def_prop_ro("sentence", &CorefMention::sentence)
      .def_prop_ro("start_word",
                   [](const CorefMention& mention) { return id_to_python(mention.start_word()); })
      .def_prop_ro("end_word",
                   [](const CorefMention& mention) { return id_to_python(mention.end_word()); })
      .def("__repr__", [](const CorefMention& mention) {
        return "<CorefMention sentence=" + std::to_string(mention.sentence()) + ">";
      });

  nb::class_<CorefChain>(m, "CorefChain")
      .def(nb::init<std::int32_t, std::vector<CorefMention>, std::string,
                    std::optional<std::int32_t>>(),
           nb::arg("index"), nb::arg("mentions"), nb::arg("representative_text"),
           nb::arg("representative_index") = nb::none())
      .def_prop_ro("index", &CorefChain::index)
      .def_prop_ro("mentions", [](const CorefChain& chain) { return chain.mentions(); })
      .def_prop_ro("representative_text",
                   [](const CorefChain& chain) { return chain.representative_text(); })
      .def_prop_ro("representative_index", &CorefChain::representative_index)
      .def("__repr__", [](const CorefChain& chain) {
        return "<CorefChain index=" + std::to_string(chain.index()) +
               " representative=" + chain.representative_text() + ">";
      });

  nb::class_<CorefAttachment>(m, "CorefAttachment")
      .def(nb::init<std::shared_ptr<CorefChain>, bool, bool, bool>(), nb::arg("chain"),
           nb::arg("is_start"), nb::arg("is_end"), nb::arg("is_representative"))
      .def_prop_ro("chain", [](const CorefAttachment& attachment) { return attachment.chain(); })
      .def_prop_ro("is_start", &CorefAttachment::is_start)
      .def_prop_ro("is_end", &CorefAttachment::is_end)
      .def_prop_ro("is_representative", &CorefAttachment::is_representative)
      .def("to_json", &attachment_to_json)
      .def("__repr__", [](const CorefAttachment& attachment) {
        return "<CorefAttachment chain=" + std::to_string(attachment.chain()->index()) + ">";
      });

  nb::class_<ConstituencyTree>(m, "ConstituencyTree")
      .def(nb::init<std::string, const std::vector<ConstituencyTree>&>(), nb::arg("label"),
           nb::arg("children") = std::vector<ConstituencyTree>())
      .def_prop_ro("label", [](const ConstituencyTree& tree) { return tree.label(); })
      .def_prop_ro("children", &ConstituencyTree::children)
      .def("is_leaf", &ConstituencyTree::is_leaf)
      .def("is_preterminal", &ConstituencyTree::is_preterminal)
      .def("leaf_labels", &ConstituencyTree::leaf_labels)
      .def("__len__", &ConstituencyTree::leaf_count)
      .def("__str__", &ConstituencyTree::to_string)
      .def("__repr__", &ConstituencyTree::to_string)
      .def("__eq__", [](const ConstituencyTree& a, const ConstituencyTree& b) { return a == b; });
}

// Dependencies are read position by position, re-reading the sentence's words at every step, and
// every head is checked: a head beyond the words, or a negative one, names no word.
nb::list sentence_dependencies(const Sentence& sentence) {
  nb::list triples;
  for (std::uint64_t i = 0;; ++i) {
    const WordSequence words = sentence.words();
    if (i >= words.size()) break;
    Word word = words.at(static_cast<std::int64_t>(i));
    const std::optional<std::int32_t> head = word.head();
    std::optional<std::string> relation = word.deprel();
    if (!head || !relation) continue;
    if (*head < 0) throw std::out_of_range("index is outside the sequence");
    Word head_word = *head == 0 ? Word::root(sentence.storage(), sentence.index())
                                : words.at(std::int64_t{*head} - 1);
    triples.append(nb::make_tuple(std::move(head_word), std::move(*relation), std::move(word)));
  }
  return triples;
}

std::vector<Word> sentence_roots(const Sentence& sentence) {
  std::vector<Word> roots;
  for (Word word : sentence.words())
    if (word.head() == 0) roots.push_back(std::move(word));
  return roots;
}

}  // namespace corvane::python
