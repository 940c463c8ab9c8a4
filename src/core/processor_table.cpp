/*
 * Holds the built-in processor table, rebuilt as a new vector on each call, and the lookups by
 * name that scan it in order.
 */
#include "core/processor_table.h"

#include <utility>

namespace corvane {

// `provides{name}` reads the member `name`, already initialized because it is declared first; the
// parameter name_ has been moved from by then.
ProcessorSpec::ProcessorSpec(std::string name_, std::vector<std::string> requirements_,
                             std::string module_)
    : name(std::move(name_)),
      requirements(std::move(requirements_)),
      provides{name},
      module(std::move(module_)) {}

std::vector<ProcessorSpec> processor_spec_table() {
  return {
      {"langid", {}, "extended"},
      {"tokenize", {}, "ud"},
      {"mwt", {"tokenize"}, "ud"},
      {"pos", {"tokenize"}, "ud"},
      {"lemma", {"tokenize"}, "ud"},
      {"depparse", {"tokenize", "pos", "lemma"}, "ud"},
      {"ner", {"tokenize"}, "extended"},
      {"sentiment", {"tokenize"}, "extended"},
      {"constituency", {"tokenize", "pos"}, "extended"},
      {"coref", {"tokenize"}, "coref"},
      {"morphseg", {"tokenize"}, "extended"},
  };
}

ProcessorSpec builtin_processor_spec(std::string_view name) {
  for (auto& spec : processor_spec_table()) {
    // The row is moved out of the temporary table, which is discarded on return.
    if (spec.name == name) return std::move(spec);
  }
  throw unknown_processor(name);
}

bool is_processor_name(std::string_view name) {
  for (const auto& spec : processor_spec_table()) {
    if (spec.name == name) return true;
  }
  return false;
}

NotedError<std::invalid_argument> unknown_processor(std::string_view name) {
  std::string valid = "valid processors:";
  const std::vector<ProcessorSpec> table = processor_spec_table();
  // The first name follows a space and each later one a comma, giving "valid processors: langid,
  // tokenize, mwt, ...".
  for (std::size_t i = 0; i < table.size(); ++i) valid += (i == 0 ? " " : ", ") + table[i].name;
  return {"unknown processor: '" + std::string(name) + "'", std::move(valid)};
}

}  // namespace corvane
