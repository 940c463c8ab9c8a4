#pragma once

// The keys of the dict form as Python strings, made once and kept for the life of the process:
// every dict written and every entry read shares them, so no key string is built per entry.

#include <Python.h>

namespace corvane::python {

struct DictFormKeys {
  PyObject* id;
  PyObject* text;
  PyObject* lemma;
  PyObject* upos;
  PyObject* xpos;
  PyObject* feats;
  PyObject* head;
  PyObject* deprel;
  PyObject* deps;
  PyObject* misc;
  PyObject* start_char;
  PyObject* end_char;
  PyObject* manual_expansion;
  PyObject* ner;
  PyObject* multi_ner;
  PyObject* morphemes;
  PyObject* coref_chains;
  PyObject* spaces_before;
  PyObject* spaces_after;
  PyObject* type;
  PyObject* index;
  PyObject* representative_text;
  PyObject* is_start;
  PyObject* is_end;
  PyObject* is_representative;
};

// Interned on first use; never freed, since the strings must outlive every dict that uses them.
const DictFormKeys& dict_form_keys();

}  // namespace corvane::python
