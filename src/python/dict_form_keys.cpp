/*
 * Builds the dict-form key table once: interned turns each name into an interned Python str, and
 * dict_form_keys keeps the resulting table in a function-local static. Every caller then shares
 * the same key objects.
 */
#include "python/dict_form_keys.h"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace corvane::python {

namespace {

PyObject* interned(const char* text) {
  PyObject* key = PyUnicode_InternFromString(text);
  // Each key is a new reference that is never released. If interning fails, a Python exception is
  // raised, and the next call to dict_form_keys tries the initialisation again.
  if (key == nullptr) nb::raise_python_error();
  return key;
}

}  // namespace

const DictFormKeys& dict_form_keys() {
  // The initialiser fills the fields in order, so this list must follow the field order of
  // DictFormKeys. Because interning calls into the interpreter, the first call must hold the
  // interpreter lock.
  static const DictFormKeys* const keys = new DictFormKeys{
      interned("id"),           interned("text"),          interned("lemma"),
      interned("upos"),         interned("xpos"),          interned("feats"),
      interned("head"),         interned("deprel"),        interned("deps"),
      interned("misc"),         interned("start_char"),    interned("end_char"),
      interned("manual_expansion"), interned("ner"),       interned("multi_ner"),
      interned("morphemes"),    interned("coref_chains"),  interned("spaces_before"),
      interned("spaces_after"), interned("type"),          interned("index"),
      interned("representative_text"), interned("is_start"), interned("is_end"),
      interned("is_representative")};
  return *keys;
}

}  // namespace corvane::python
