#pragma once

// What the tests of the asset readers compare: the text of the error that a read throws.

#include <functional>
#include <stdexcept>
#include <string>

#include "core/json_value.h"

namespace corvane {

// The message of the JsonError that `read` throws, that of a std::invalid_argument after
// "invalid argument: ", or "(no error)" when it returns.
inline std::string reader_error_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const json::JsonError& e) {
    return e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid argument: ") + e.what();
  }
  return "(no error)";
}

// The notes of the JsonError that `read` throws, one per line, or "(no error)".
inline std::string reader_notes_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const json::JsonError& e) {
    std::string notes;
    for (const std::string& note : e.notes()) notes += (notes.empty() ? "" : "\n") + note;
    return notes;
  }
  return "(no error)";
}

}  // namespace corvane
