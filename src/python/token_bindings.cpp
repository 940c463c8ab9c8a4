// Token, Word and Span: views of one token, word or entity span of a document, under the same
// rules as Document and Sentence. Spans have no setters; every Word setter refuses the synthetic
// ROOT word.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/document.h"
#include "python/document_forms.h"

namespace nb = nanobind;

namespace corvane::python {

// Registers Token, Word and Span on module m. Each property forwards to the member function named
// beside it, and each to_dict comes from token_to_dict, word_to_dict or span_to_dict.
void init_tokens_words_spans(nb::module_& m) {
  // Token's id is read-only through token_id, and so are the character offsets, words and sent.
  // The text, the annotations and the spacing fields have setters. __repr__ is the host repr of
  // the to_dict form, so it shows the same keys that to_dict returns; __eq__ uses Token's
  // operator==.
  nb::class_<Token>(m, "Token")
      .def_prop_ro("id", &token_id)
      .def_prop_rw("text", &Token::text, &Token::set_text)
      .def_prop_rw("misc", &Token::misc, &Token::set_misc)
      .def_prop_rw("ner", &Token::ner, &Token::set_ner)
      .def_prop_rw("multi_ner", &Token::multi_ner, &Token::set_multi_ner)
      .def_prop_ro("start_char", &Token::start_char)
      .def_prop_ro("end_char", &Token::end_char)
      .def_prop_rw("manual_expansion", &Token::manual_expansion, &Token::set_manual_expansion)
      .def_prop_rw("spaces_before", &Token::spaces_before, &Token::set_spaces_before)
      .def_prop_rw("spaces_after", &Token::spaces_after, &Token::set_spaces_after)
      .def_prop_ro("words", &Token::words)
      .def_prop_ro("sent", &Token::sent)
      .def("is_mwt", &Token::is_mwt)
      .def("to_dict", &token_to_dict)
      .def("__repr__", [](const Token& token) { return python_repr(token_to_dict(token)); })
      .def("__eq__", [](const Token& a, const Token& b) { return a == b; });

  // pos and upos are bound to the same getter and setter, so writing either one changes both.
  // manual_expansion is read-only here, although Token binds a setter for it. head is set directly
  // as an integer, not as a Word.
  nb::class_<Word>(m, "Word")
      .def_prop_ro("id", &word_id)
      .def_prop_rw("text", &Word::text, &Word::set_text)
      .def_prop_rw("lemma", &Word::lemma, &Word::set_lemma)
      .def_prop_rw("upos", &Word::upos, &Word::set_upos)
      .def_prop_rw("pos", &Word::upos, &Word::set_upos)
      .def_prop_rw("xpos", &Word::xpos, &Word::set_xpos)
      .def_prop_rw("feats", &Word::feats, &Word::set_feats)
      .def_prop_rw("head", &Word::head, &Word::set_head)
      .def_prop_rw("deprel", &Word::deprel, &Word::set_deprel)
      .def_prop_rw("deps", &Word::deps, &Word::set_deps)
      .def_prop_rw("misc", &Word::misc, &Word::set_misc)
      .def_prop_ro("start_char", &Word::start_char)
      .def_prop_ro("end_char", &Word::end_char)
      .def_prop_ro("manual_expansion", &Word::manual_expansion)
      .def_prop_rw("morphemes", &Word::morphemes, &Word::set_morphemes)
      .def_prop_ro("coref_chains", &Word::coref_chains)
      .def_prop_ro("parent", &Word::parent)
      .def_prop_ro("sent", &Word::sent)
      .def("to_dict", &word_to_dict)
      .def("__repr__", [](const Word& word) { return python_repr(word_to_dict(word)); })
      .def("__eq__", [](const Word& a, const Word& b) { return a == b; });

  // Every Span property is read-only. pretty_print joins the parts without quoting or escaping:
  // text "New York" with type "GPE" gives "<Span text=New York;type=GPE>".
  nb::class_<Span>(m, "Span")
      .def_prop_ro("text", &Span::text)
      .def_prop_ro("type", &Span::type)
      .def_prop_ro("start_char", &Span::start_char)
      .def_prop_ro("end_char", &Span::end_char)
      .def_prop_ro("tokens", &Span::tokens)
      .def_prop_ro("words", &Span::words)
      .def_prop_ro("sent", &Span::sent)
      .def_prop_ro("doc", &Span::doc)
      .def("to_dict", &span_to_dict)
      .def("pretty_print",
           [](const Span& span) { return "<Span text=" + span.text() + ";type=" + span.type() + ">"; })
      .def("__repr__", [](const Span& span) { return python_repr(span_to_dict(span)); })
      .def("__eq__", [](const Span& a, const Span& b) { return a == b; });
}

}  // namespace corvane::python
