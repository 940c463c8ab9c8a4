// The module's nineteen exception types. Each native error type becomes the Python type of the
// same name; translators run last-registered first and every per-model type is registered after
// ModelBundleError, so the most derived type always wins. Standard exceptions that match none of
// them fall through to the binding layer's standard mapping (IndexError, ValueError, ...).
//
// Messages may quote strings of a model bundle, whose reader keeps their bytes as they are, so a
// message need not be UTF-8: every message is decoded with bytes that are not UTF-8 shown as
// escapes ("\xff"), where the binding layer's own translation would raise UnicodeDecodeError
// instead of the error.
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/errors.h"
#include "core/utf8.h"
#include "python/bindings.h"
#include "python/interruptible_release.h"

namespace nb = nanobind;

namespace corvane::python {
namespace {

void set_error(PyObject* type, const char* what) {
  PyObject* message = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)),
                                           "backslashreplace");
  if (message == nullptr) {  // out of memory: the decoding error stands
    return;
  }
  PyErr_SetObject(type, message);
  Py_DECREF(message);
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
          set_error(static_cast<PyObject*>(payload), error.what());
        }
      },
      type.ptr());
  return type;
}

// Standard exceptions keep the binding layer's mapping; only those whose message is not UTF-8
// are translated here.
void translate_standard_errors(const std::exception_ptr& thrown, void*) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& error) {
    if (is_valid_utf8(error.what())) throw;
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
    set_error(type, error.what());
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
