/*
 * Reports, by exception, a processor whose model is not implemented.
 */
#include "models/shared/model_not_built.h"

#include <string>

#include "core/errors.h"

namespace corvane {

// Always throws, naming the processor in quotes; it never returns normally.
void throw_model_not_built(std::string_view processor) {
  throw ProcessorNotImplementedError("the '" + std::string(processor) +
                                     "' processor cannot load a model bundle: its model is not "
                                     "implemented yet");
}

}  // namespace corvane
