/*
 * Builds the clauses of a note for a value that failed to convert, by looking at the Python value
 * again through the C API. Each path that can set a Python error clears it before returning, so
 * building a note never leaves an exception pending. Any value shown in a note, whether digits or
 * a type name, passes through shown_input. str_list_note reads the sequence once as a tuple and
 * uses why_not_str for its first bad item, and why_not_integer uses decimal_text for the digits it
 * shows.
 */
#include "python/conversion_notes.h"

#include <Python.h>

#include "core/quoted_input.h"

namespace nb = nanobind;

namespace corvane::python {

std::optional<std::string> decimal_text(nb::handle value) {
  // PyNumber_Long returns a new reference or null. steal takes ownership, and is_valid is false on
  // null.
  nb::object number = nb::steal(PyNumber_Long(value.ptr()));
  nb::object text = number.is_valid() ? nb::steal(PyObject_Str(number.ptr())) : nb::object();
  const char* digits = text.is_valid() ? PyUnicode_AsUTF8(text.ptr()) : nullptr;
  // A failure at any of the three steps above ends here, with its error cleared.
  if (digits == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return shown_input(digits);
}

std::string place_note(std::string_view place, std::string_view what) {
  return std::string(place) + ": " + std::string(what);
}

std::string type_name_of(nb::handle value) { return shown_input(Py_TYPE(value.ptr())->tp_name); }

std::optional<std::size_t> lone_surrogate_offset(nb::handle value) {
  PyObject* text = value.ptr();
  // PyUnicode_READY must succeed before KIND, DATA and GET_LENGTH can be read.
  if (!PyUnicode_Check(text) || PyUnicode_READY(text) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) return static_cast<std::size_t>(i);
  }
  return std::nullopt;
}

std::string why_not_str(nb::handle value) {
  if (const auto offset = lone_surrogate_offset(value))
    return "a lone surrogate at offset " + std::to_string(*offset);
  if (PyUnicode_Check(value.ptr())) return "the str has no UTF-8 form";
  return type_name_of(value) + " is not a str";
}

std::string why_not_integer(nb::handle value, int bits) {
  PyObject* object = value.ptr();
  const std::string type = type_name_of(value);
  // Floats are refused before int() is tried, as the integer caster does, so 3.0 gives "float is
  // not an integer".
  if (PyFloat_Check(object)) return type + " is not an integer";
  nb::object number = PyLong_Check(object) ? nb::borrow(object) : nb::steal(PyNumber_Long(object));
  if (!number.is_valid()) {
    PyErr_Clear();
    return type + " does not convert to an integer";
  }
  const std::string limit = " does not fit " + std::to_string(bits) + " bits";
  const std::optional<std::string> decimal = decimal_text(number);
  // An int shows its own digits, for example "4294967296 does not fit 32 bits". Another object
  // shows its type and what it converted to, for example "str converts to 300, which does not fit
  // 8 bits".
  if (PyLong_Check(object)) return (decimal ? *decimal : "the " + type) + limit;
  return type + " converts to " + (decimal ? *decimal : "an integer") + ", which" + limit;
}

std::optional<std::string> str_list_note(std::string_view place, nb::handle value) {
  PyObject* object = value.ptr();
  // Strings and bytes are sequences, but they are reported as a whole instead of item by item.
  if (PyUnicode_CheckExact(object) || PyBytes_CheckExact(object) || !PySequence_Check(object))
    return place_note(place, type_name_of(value) + " is neither a str nor a list of str");
  nb::object items = nb::steal(PySequence_Tuple(object));
  if (!items.is_valid()) {
    PyObject *type = nullptr, *error = nullptr, *traceback = nullptr;
    // PyErr_Fetch hands over its three references, which are released below. Only the name of the
    // raised type is kept.
    PyErr_Fetch(&type, &error, &traceback);
    const std::string raised = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "an error";
    Py_XDECREF(type);
    Py_XDECREF(error);
    Py_XDECREF(traceback);
    return place_note(place, "reading the " + type_name_of(value) + " raised " + raised);
  }
  const Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
  for (Py_ssize_t i = 0; i < size; ++i) {
    nb::handle item = PyTuple_GET_ITEM(items.ptr(), i);
    // A str that holds a lone surrogate still fails to convert, so it is reported too.
    if (!PyUnicode_Check(item.ptr()) || lone_surrogate_offset(item))
      return place_note(std::string(place) + "[" + std::to_string(i) + "]", why_not_str(item));
  }
  return std::nullopt;
}

}  // namespace corvane::python
