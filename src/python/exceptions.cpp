// The module's nineteen exception types. Each native error type becomes the Python type of the
// same name; translators run last-registered first and every per-model type is registered after
// ModelBundleError, so the most derived type always wins. Standard exceptions that match none of
// them fall through to the binding layer's standard mapping (IndexError, ValueError, ...).
//
// Messages may quote strings of a model bundle, whose reader keeps their bytes as they are, so a
// message need not be UTF-8: every message is decoded with bytes that are not UTF-8 shown as
// escapes ("\xff"), where the binding layer's own translation would raise UnicodeDecodeError
// instead of the error.
//
// This is the one place where an error's notes (error_notes.h: the place, the valid choices)
// become the exception's notes (add_note), each its own; str(exc) stays the message.
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "core/error_notes.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "python/bindings.h"
#include "python/interruptible_release.h"

namespace nb = nanobind;

namespace corvane::python {
namespace {

PyObject* decode(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                              "backslashreplace");
}

// Raises `type` with the message `what` and the notes of `error`. Should any step fail (out of
// memory), the error of that step stands.
void set_error(PyObject* type, const std::exception& error) {
  const char* what = error.what();
  PyObject* message = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)),
                                           "backslashreplace");
  if (message == nullptr) return;
  const ErrorNotes* notes = notes_of(error);
  if (notes == nullptr) {
    PyErr_SetObject(type, message);
    Py_DECREF(message);
    return;
  }
  PyObject* exception = PyObject_CallOneArg(type, message);
  Py_DECREF(message);
  if (exception == nullptr) return;
  for (const std::string& note : notes->notes()) {
    PyObject* text = decode(note);
    PyObject* added = text ? PyObject_CallMethod(exception, "add_note", "O", text) : nullptr;
    Py_XDECREF(text);
    if (added == nullptr) {
      Py_DECREF(exception);
      return;
    }
    Py_DECREF(added);
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  Py_DECREF(exception);
}

// The named type `name`, whose translator decodes messages as above.
template <typename Error>
nb::handle add_error(nb::module_& m, const char* name, nb::handle base) {
  nb::exception<Error> type(m, name, base);
  // Registered after the binding layer's own translator for the type, so it runs first.
  nb::register_exception_translator(
      [](const std::exception_ptr& thrown, void* payload) {
        try {
          std::rethrow_exception(thrown);
        } catch (const Error& error) {
          set_error(static_cast<PyObject*>(payload), error);
        }
      },
      type.ptr());
  return type;
}

// Standard exceptions keep the binding layer's mapping; only those whose message is not UTF-8,
// and those with notes, are translated here, to the same Python types.
void translate_standard_errors(const std::exception_ptr& thrown, void*) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& error) {
    if (is_valid_utf8(error.what()) && notes_of(error) == nullptr) throw;
    PyObject* type = PyExc_RuntimeError;
    if (dynamic_cast<const std::bad_alloc*>(&error))
      type = PyExc_MemoryError;
    else if (dynamic_cast<const std::out_of_range*>(&error))
      type = PyExc_IndexError;
    else if (dynamic_cast<const std::overflow_error*>(&error))
      type = PyExc_OverflowError;
    else if (dynamic_cast<const std::domain_error*>(&error) ||
             dynamic_cast<const std::invalid_argument*>(&error) ||
             dynamic_cast<const std::length_error*>(&error) ||
             dynamic_cast<const std::range_error*>(&error))
      type = PyExc_ValueError;
    set_error(type, error);
  }
}

}  // namespace

void init_exceptions(nb::module_& m) {
  // First registered, so it runs after every named type's translator.
  nb::register_exception_translator(translate_standard_errors, nullptr);
  add_error<ProcessorNotImplementedError>(m, "ProcessorNotImplementedError",
                                          PyExc_NotImplementedError);
  add_error<ProcessorRequirementsError>(m, "ProcessorRequirementsError", PyExc_ValueError);
  const nb::handle bundle_error = add_error<ModelBundleError>(m, "ModelBundleError", PyExc_RuntimeError);
  add_error<TokenizerModelError>(m, "TokenizerModelError", bundle_error);
  add_error<Seq2SeqModelError>(m, "Seq2SeqModelError", bundle_error);
  add_error<MWTModelError>(m, "MWTModelError", bundle_error);
  add_error<POSModelError>(m, "POSModelError", bundle_error);
  add_error<LemmaModelError>(m, "LemmaModelError", bundle_error);
  add_error<DepparseModelError>(m, "DepparseModelError", bundle_error);
  add_error<NERModelError>(m, "NERModelError", bundle_error);
  add_error<SentimentModelError>(m, "SentimentModelError", bundle_error);
  add_error<ConstituencyModelError>(m, "ConstituencyModelError", bundle_error);
  add_error<CorefModelError>(m, "CorefModelError", bundle_error);
  add_error<CharLMModelError>(m, "CharLMModelError", bundle_error);
  add_error<LangIDModelError>(m, "LangIDModelError", bundle_error);
  add_error<MorphSegModelError>(m, "MorphSegModelError", bundle_error);
  add_error<WordPieceError>(m, "WordPieceError", PyExc_RuntimeError);
  add_error<SubwordError>(m, "SubwordError", PyExc_RuntimeError);
  add_error<TransformerError>(m, "TransformerError", PyExc_RuntimeError);
  // A call stopped by a signal handler's exception raises that exception; no other translator
  // matches it, so its place in the order does not matter.
  register_interruption_translator();
}

}  // namespace corvane::python
