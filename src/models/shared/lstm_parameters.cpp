/*
 * Checks a flat libtorch LSTM parameter list against the expected shapes, walking it in order with
 * one index that each check advances.
 */
#include "models/shared/lstm_parameters.h"

namespace corvane {

bool lstm_params_match(const std::vector<at::Tensor>& params, std::int64_t input_size,
                       std::int64_t hidden, std::int64_t layers, std::int64_t directions) {
  // Four tensors per direction of each layer; a wrong count fails first, so the walk below never
  // reads past the end.
  if (params.size() != static_cast<std::size_t>(layers * directions * 4)) return false;
  const std::int64_t gates = 4 * hidden;
  std::size_t next = 0;
  for (std::int64_t layer = 0; layer < layers; ++layer) {
    // Later layers read every direction's outputs side by side: hidden 200 with two directions
    // gives input 400.
    const std::int64_t input = layer == 0 ? input_size : hidden * directions;
    for (std::int64_t direction = 0; direction < directions; ++direction) {
      if (params[next++].sizes() != at::IntArrayRef{gates, input} ||
          params[next++].sizes() != at::IntArrayRef{gates, hidden} ||
          params[next++].sizes() != at::IntArrayRef{gates} ||
          params[next++].sizes() != at::IntArrayRef{gates})
        return false;
    }
  }
  return true;
}

}  // namespace corvane
