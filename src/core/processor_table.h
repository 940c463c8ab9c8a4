#pragma once

// The identity and dependencies of one processor kind, and the built-in table of the eleven
// kinds. Pipelines check requirements against these values; Python lists the table.

#include <string>
#include <string_view>
#include <vector>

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

// The row of the processor kind `name`; an unknown name throws std::invalid_argument
// "unknown processor: '<name>'".
ProcessorSpec builtin_processor_spec(std::string_view name);

// Whether native inference exists for the processor kind `name` (false for unknown names). A
// fixed property of the kind, independent of any loaded model.
bool processor_kind_implemented(std::string_view name);

}  // namespace corvane
