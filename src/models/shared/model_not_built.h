#pragma once

// Plans whose model is not part of the engine yet are declared with their full interface, so
// that processors, pipelines and bindings are built against it; their constructor refuses to
// load until the model is written.

#include <string_view>

namespace corvane {

// Throws ProcessorNotImplementedError naming the processor whose model cannot be loaded.
[[noreturn]] void throw_model_not_built(std::string_view processor);

}  // namespace corvane
