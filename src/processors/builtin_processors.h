#pragma once

// The engine's processor classes, made by the name of their row of the processor table,
// and the factory that hands them to pipelines.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/processor.h"
#include "core/processor_factory.h"

namespace corvane {

// The unloaded processor of the class named `name`; a name that is not in the processor
// table throws unknown_processor(name).
std::shared_ptr<Processor> make_unloaded_processor(const std::string& name);

// The processor of the class named `name` loaded from the bundle directory `model_path`;
// `lang_subset` goes to the language identifier and is ignored by the others. An unknown name
// throws as make_unloaded_processor does; loading errors propagate unchanged.
std::shared_ptr<Processor> make_loaded_processor(const std::string& name,
                                                 std::filesystem::path model_path,
                                                 bool verify_checksums,
                                                 std::vector<std::string> lang_subset);

// The two functions above, for a pipeline.
ProcessorFactory builtin_processor_factory();

}  // namespace corvane
