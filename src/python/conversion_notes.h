#pragma once

// What was wrong with a value that a binding reads itself and that did not convert. The error
// stays RuntimeError "bad cast"; these clauses go into its note after the value's place, written
// with the caller's own subscripts: "sentences[1][0]['head']: 4294967296 does not fit 32 bits".
// Each is worked out only once a conversion has failed, by looking at the value again.

#include <optional>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

namespace corvane::python {

// The note "<place>: <what>".
std::string place_note(std::string_view place, std::string_view what);

// The two helpers below that show a value (its digits, its type's name) cut and escape it as
// every input shown in a note is (core/quoted_input.h).

// int(value) in decimal, or nothing when it does not convert or the host refuses to print it (an
// int of more digits than it prints).
std::optional<std::string> decimal_text(nanobind::handle value);

// The Python type name of `value` ("int", "bytes", a class's own name).
std::string type_name_of(nanobind::handle value);

// The code-point offset of the first lone surrogate of a str, which has no UTF-8 form; nothing
// for a str without one and for any other object.
std::optional<std::size_t> lone_surrogate_offset(nanobind::handle value);

// Why `value` is not a str with a UTF-8 form: "int is not a str", "a lone surrogate at offset 3".
std::string why_not_str(nanobind::handle value);

// Why `value` is not an integer of `bits` bits as integer parameters convert them (int() of
// anything but a float): "float is not an integer", "str does not convert to an integer",
// "4294967296 does not fit 32 bits".
std::string why_not_integer(nanobind::handle value, int bits);

// The note for a value that did not convert to a list of str, `place` naming the value: the
// value itself when it is no sequence (or str, bytes) or cannot be read ("processors: int is not
// a list of str"), else its first item that is no str ("processors[1]: int is not a str").
// Nothing when every item converts after all.
std::optional<std::string> str_list_note(std::string_view place, nanobind::handle value);

}  // namespace corvane::python
