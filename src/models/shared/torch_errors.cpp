/*
 * Recognizes oneDNN exceptions by their dynamic type, dnnl::error.
 */
#include "models/shared/torch_errors.h"

#include <dnnl.hpp>

namespace corvane {

bool is_tensor_backend_error(const std::exception& error) {
  return dynamic_cast<const dnnl::error*>(&error) != nullptr;
}

}  // namespace corvane
