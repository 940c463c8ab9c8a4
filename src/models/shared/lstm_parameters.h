#pragma once

// The sizes that libtorch's LSTM operations expect of their flat parameter list. Its fused CPU
// kernel does not check them itself, so models check their bundle's tensors once at load.

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

// True when `params` holds, per layer and then per direction (forward first), the input-hidden
// weight [4 hidden, input] (input = `input_size` in layer 0, else hidden × directions), the
// hidden-hidden weight [4 hidden, hidden] and the two biases [4 hidden].
bool lstm_params_match(const std::vector<at::Tensor>& params, std::int64_t input_size,
                       std::int64_t hidden, std::int64_t layers, std::int64_t directions);

}  // namespace corvane
