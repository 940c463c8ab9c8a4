#pragma once

// Creates processors by name: the one place that lists every processor class.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/processor.h"

namespace corvane {

// True when `name` is exactly (case-sensitively) one of the eleven processor names.
bool is_processor_name(std::string_view name);

// The unloaded processor of the class named `name`; any other name throws
// std::invalid_argument "unknown processor: '<name>'".
std::shared_ptr<Processor> make_unloaded_processor(const std::string& name);

// The processor of the class named `name` loaded from the bundle directory `model_path`;
// `lang_subset` goes to the language identifier and is ignored by the others. An unknown name
// throws as make_unloaded_processor does; loading errors propagate unchanged.
std::shared_ptr<Processor> make_loaded_processor(const std::string& name,
                                                 std::filesystem::path model_path,
                                                 bool verify_checksums,
                                                 std::vector<std::string> lang_subset);

}  // namespace corvane
