#pragma once

// The Python forms of a document and its parts, shared by the binding files that register them:
// the id forms of tokens, words and mention positions, the dict form in both directions, the
// dependency view of a sentence and the text forms built on the dict form.

#include <string_view>
#include <vector>

#include "core/document.h"
#include "python/bindings.h"

namespace corvane::python {

// Id forms: a position or word id is an int, or the pair (id, empty index) of an empty word; a
// token id is the 1-tuple (id,) or the pair (first, last) of a multi-word token.
nanobind::object id_to_python(const WordPosition& position);
nanobind::tuple token_id(const Token& token);
nanobind::object word_id(const Word& word);

// The dict form (dict_form_writing.cpp).
nanobind::list document_to_dict(const Document& document);
nanobind::list sentence_to_dict(const Sentence& sentence);
nanobind::list token_to_dict(const Token& token);
nanobind::dict word_to_dict(const Word& word);
nanobind::dict span_to_dict(const Span& span);
nanobind::dict attachment_to_json(const CorefAttachment& attachment);

// A new document from the dict form (dict_form_reading.cpp). `sentences` has passed the
// sequence test; `text` is None or a str, anything else a "bad cast".
Document document_from_dict(nanobind::handle sentences, nanobind::handle text);

// The dependency triples (head word, relation, dependent) and the root words of a sentence.
nanobind::list sentence_dependencies(const Sentence& sentence);
std::vector<Word> sentence_roots(const Sentence& sentence);

// Text forms (text_forms.cpp): JSON text of a dict form through Python's json module, the
// host's repr of it, and the format-specification test for CoNLL-U.
nanobind::str json_text(nanobind::handle dict_form, bool indented);
nanobind::str python_repr(nanobind::handle dict_form);
// A new str from UTF-8 text (NUL bytes included).
nanobind::str text_to_python(std::string_view text);
bool asks_for_conllu(std::string_view spec);

}  // namespace corvane::python
