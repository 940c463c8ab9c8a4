// Document and Sentence. Every object holds one native handle by value; every read builds a new
// object; equality is identity of the underlying data and refuses objects of other classes.
#include <cstdint>
#include <optional>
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

// Registers Document and Sentence on the module. Each read builds its own result and hands it to
// Python.
void init_documents(nb::module_& m) {
  // "ents" and "entities" bind to the same getter, so the two names are aliases. The constructor's
  // text defaults to the empty string.
  nb::class_<Document>(m, "Document")
      .def(nb::init<std::string>(), nb::arg("text") = "")
      .def_static(
          "from_dict",
          [](nb::sequence sentences, nb::handle text) {
            // The nb::sequence parameter rejects non-sequences before this call, which meets
            // document_from_dict's precondition. The .none() on "text" lets None through, and
            // document_from_dict reads None as "derive the text from the tokens and their
            // spacing".
            return document_from_dict(sentences, text);
          },
          nb::arg("sentences"), nb::arg("text").none() = nb::none())
      .def_prop_ro("text", &Document::text)
      .def_prop_ro("codepoint_count", &Document::codepoint_count)
      .def("byte_offset", &Document::byte_offset, nb::arg("codepoint_index"))
      .def_prop_rw("lang", &Document::lang, &Document::set_lang)
      .def_prop_ro("sentences", &Document::sentences)
      .def_prop_ro("ents", &Document::ents)
      .def_prop_ro("entities", &Document::ents)
      .def_prop_ro("num_tokens", &Document::num_tokens)
      .def_prop_ro("num_words", &Document::num_words)
      .def_prop_rw(
          "coref",
          [](const Document& document) { return document.coref(); },
          [](Document& document, const std::vector<CorefChain>& chains) {
            // Assigning coref converts the Python list into a vector of chains and replaces the
            // document's chains through set_coref.
            document.set_coref(chains);
          })
      .def("iter_words", &Document::iter_words)
      .def("iter_tokens", &Document::iter_tokens)
      .def("rebuild_entities", &Document::rebuild_entities)
      .def("to_dict", &document_to_dict)
      .def("to_conll", &Document::to_conll)
      .def("__format__",
           [](const Document& document, const std::string& spec) -> nb::str {
             // A spec accepted by asks_for_conllu gives CoNLL-U text, and text_to_python keeps any
             // NUL bytes. Every other spec falls through to the dict form.
             if (asks_for_conllu(spec)) return text_to_python(document.to_conll());
             // This passes false for compact JSON, while __repr__ passes true for indented JSON of
             // the same dict form.
             return json_text(document_to_dict(document), false);
           })
      .def("__repr__",
           [](const Document& document) { return json_text(document_to_dict(document), true); })
      .def("__eq__", [](const Document& a, const Document& b) { return a == b; });

  // Sentence has no bound constructor, so Python receives sentences only from Document reads.
  // "index"/"id" and "ents"/"entities" are aliases, and "dependencies" and get_roots use the free
  // functions of document_forms.h.
  nb::class_<Sentence>(m, "Sentence")
      .def_prop_ro("index", &Sentence::index)
      .def_prop_ro("id", &Sentence::index)
      .def_prop_ro("sent_id", &Sentence::sent_id)
      .def_prop_ro("speaker", &Sentence::speaker)
      .def_prop_ro("doc_id", &Sentence::doc_id)
      .def_prop_ro("text", &Sentence::text)
      .def_prop_ro("doc", &Sentence::doc)
      .def_prop_ro("tokens", &Sentence::tokens)
      .def_prop_ro("words", &Sentence::words)
      .def_prop_ro("empty_words", &Sentence::empty_words)
      .def_prop_ro("all_words", &Sentence::all_words)
      .def_prop_ro("ents", &Sentence::ents)
      .def_prop_ro("entities", &Sentence::ents)
      .def_prop_rw("sentiment", &Sentence::sentiment, &Sentence::set_sentiment)
      .def_prop_rw("constituency", &Sentence::constituency, &Sentence::set_constituency)
      .def_prop_ro("comments", &Sentence::comments)
      .def_prop_ro("dependencies", &sentence_dependencies)
      .def("get_roots", &sentence_roots)
      .def("to_dict", &sentence_to_dict)
      .def("to_conll", &Sentence::to_conll)
      .def("__format__",
           [](const Sentence& sentence, const std::string& spec) -> nb::str {
             if (asks_for_conllu(spec)) return text_to_python(sentence.to_conll());
             // Unlike Document, the non-CoNLL-U format of a Sentence is the Python repr of its
             // dict form, the same text as __repr__, not JSON.
             return python_repr(sentence_to_dict(sentence));
           })
      .def("__repr__", [](const Sentence& sentence) { return python_repr(sentence_to_dict(sentence)); })
      .def("__eq__", [](const Sentence& a, const Sentence& b) { return a == b; });
}

}  // namespace corvane::python
