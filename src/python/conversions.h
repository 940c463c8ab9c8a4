#pragma once

// Argument conversions shared by every binding of the module. Include this header (through
// python/bindings.h) before any binding code: it replaces the binding layer's integer casters so
// that every integer parameter of the module converts alike.
//
// Integer parameters take an exact int in range at once; in the converting pass they also take an
// int subclass or any object that int() accepts (an object with __int__ or __index__, a numeric
// string), except floats and float subclasses. A value out of the parameter's range, or a negative
// value for an unsigned parameter, does not match.

#include <Python.h>

#include <climits>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include "core/error_notes.h"
#include "python/conversion_notes.h"

namespace corvane::python {

// Raises RuntimeError "bad cast": a value that a binding reads item by item did not convert.
// `note` says which value and what was wrong with it (conversion_notes.h); none is left out.
[[noreturn]] inline void raise_bad_cast(std::string note = {}) {
  throw NotedError<std::runtime_error>("bad cast", std::move(note));
}

// Reads a value that a binding converts itself (an item or a dict entry) as an integer parameter
// would convert it; RuntimeError "bad cast" when it does not, noting why after `place` when the
// caller names the value.
template <typename T>
T cast_integer_or_bad_cast(nanobind::handle value, std::string_view place = {});

namespace detail {

// Reads an int object (exact or subclass) into T; false, with no Python error left set, when the
// value does not fit.
template <typename T>
bool read_int_exactly(PyObject* number, T& out) noexcept {
  if constexpr (std::is_signed_v<T>) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    if (value < static_cast<long long>(std::numeric_limits<T>::min()) ||
        value > static_cast<long long>(std::numeric_limits<T>::max()))
      return false;
    out = static_cast<T>(value);
  } else {
    // Negative values and values beyond 64 bits raise OverflowError here.
    const unsigned long long value = PyLong_AsUnsignedLongLong(number);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (value > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(value);
  }
  return true;
}

}  // namespace detail
}  // namespace corvane::python

namespace nanobind::detail {

// The integer caster lives in the binding layer's namespace: its caster macro expects to be
// expanded there.
template <typename T>
struct IntegerCaster {
  NB_TYPE_CASTER(T, const_name("int"))

  bool from_python(handle src, uint32_t flags,
                   cleanup_list*) noexcept {
    PyObject* object = src.ptr();
    if (PyLong_CheckExact(object)) return corvane::python::detail::read_int_exactly(object, value);
    if (!(flags & static_cast<uint32_t>(cast_flags::convert))) return false;
    if (PyFloat_Check(object)) return false;
    if (PyLong_Check(object)) return corvane::python::detail::read_int_exactly(object, value);
    PyObject* number = PyNumber_Long(object);  // what int() does
    if (number == nullptr) {
      PyErr_Clear();
      return false;
    }
    const bool ok = corvane::python::detail::read_int_exactly(number, value);
    Py_DECREF(number);
    return ok;
  }

  static handle from_cpp(T src, rv_policy,
                                   cleanup_list*) noexcept {
    if constexpr (std::is_signed_v<T>)
      return PyLong_FromLongLong(static_cast<long long>(src));
    else
      return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(src));
  }
};


template <> struct type_caster<signed char> : IntegerCaster<signed char> {};
template <> struct type_caster<unsigned char> : IntegerCaster<unsigned char> {};
template <> struct type_caster<short> : IntegerCaster<short> {};
template <> struct type_caster<unsigned short>
    : IntegerCaster<unsigned short> {};
template <> struct type_caster<int> : IntegerCaster<int> {};
template <> struct type_caster<unsigned int>
    : IntegerCaster<unsigned int> {};
template <> struct type_caster<long> : IntegerCaster<long> {};
template <> struct type_caster<unsigned long>
    : IntegerCaster<unsigned long> {};
template <> struct type_caster<long long> : IntegerCaster<long long> {};
template <> struct type_caster<unsigned long long>
    : IntegerCaster<unsigned long long> {};

}  // namespace nanobind::detail

namespace corvane::python {

template <typename T>
T cast_integer_or_bad_cast(nanobind::handle value, std::string_view place) {
  T out{};
  if (nanobind::try_cast(value, out, true)) return out;
  if (place.empty()) raise_bad_cast();
  raise_bad_cast(place_note(place, why_not_integer(value, static_cast<int>(sizeof(T) * CHAR_BIT))));
}

}  // namespace corvane::python
