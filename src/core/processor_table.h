#pragma once

// The identity and dependencies of one processor kind, and the built-in table of the eleven
// kinds: the one list of processor names. Pipelines check names and requirements against it,
// every processor class takes its row from it, and Python lists it.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_notes.h"

namespace corvane {

struct ProcessorSpec {
  // `provides` becomes the one-element list holding `name`.
  ProcessorSpec(std::string name, std::vector<std::string> requirements, std::string module);

  std::string name;
  // Processors whose output this one reads, in a fixed order; each must run earlier. (Python
  // calls it `requires`, a reserved word in C++.)
  std::vector<std::string> requirements;
  std::vector<std::string> provides;
  // "ud", "extended" or "coref": carried and reported, never branched on.
  std::string module;

  bool operator==(const ProcessorSpec&) const = default;
};

// A new vector of the eleven rows, in pipeline-typical order, on every call.
std::vector<ProcessorSpec> processor_spec_table();

// The row of the processor kind `name`; an unknown name throws unknown_processor(name).
ProcessorSpec builtin_processor_spec(std::string_view name);

// True when `name` is exactly (case-sensitively) the name of a row of the table.
bool is_processor_name(std::string_view name);

// The std::invalid_argument "unknown processor: '<name>'" that every lookup by name throws for a
// name that is not in the table, with the valid names in a note.
NotedError<std::invalid_argument> unknown_processor(std::string_view name);

}  // namespace corvane
