/*
 * Implements the shape checks. has_shape compares the rank before any size. lstm_params_match
 * walks an LSTM's flat parameter list four tensors per layer and direction. TensorShapes passes
 * every lookup and failure through the plan's own callbacks.
 */
#include "models/shared/tensor_shapes.h"

#include <stdexcept>

#include "models/shared/checked_size.h"

namespace corvane {

bool has_shape(const at::Tensor& tensor, std::initializer_list<ExpectedSize> sizes) {
  if (tensor.dim() != static_cast<std::int64_t>(sizes.size())) return false;
  std::int64_t d = 0;
  for (const ExpectedSize& size : sizes)
    if (!size.matches(tensor.size(d++))) return false;
  return true;
}

bool lstm_params_match(const std::vector<at::Tensor>& params, std::int64_t input_size,
                       std::int64_t hidden, std::int64_t layers, std::int64_t directions) {
  // An overflowing layers × directions becomes -1, which gives a negative count that is rejected.
  // For example, 2 layers of 2 directions need 16 tensors.
  const auto count = checked_mul(4, checked_mul(layers, directions).value_or(-1));
  if (!count || *count < 0 || params.size() != static_cast<std::size_t>(*count)) return false;
  const auto gates = checked_mul(4, hidden);
  const auto stacked = checked_mul(hidden, directions);
  std::size_t next = 0;
  for (std::int64_t layer = 0; layer < layers; ++layer) {
    // Later layers read the joined outputs of every direction: hidden 100 with 2 directions gives
    // input 200. An overflowed size stays nothing and matches no tensor.
    const std::optional<std::int64_t> input = layer == 0 ? input_size : stacked;
    for (std::int64_t direction = 0; direction < directions; ++direction) {
      // `next` advances four tensors per direction, and the count check above keeps it inside
      // `params`.
      if (!has_shape(params[next++], {gates, input}) ||
          !has_shape(params[next++], {gates, hidden}) || !has_shape(params[next++], {gates}) ||
          !has_shape(params[next++], {gates}))
        return false;
    }
  }
  return true;
}

void TensorShapes::expect(const std::string& name,
                          std::initializer_list<ExpectedSize> sizes) const {
  if (!has_shape(lookup_(name), sizes)) fail(name);
}

std::int64_t TensorShapes::dimension(const std::string& name, std::int64_t rank,
                                     std::int64_t d) const {
  const at::Tensor& t = lookup_(name);
  if (t.dim() != rank) fail(name);
  return t.size(d);
}

void TensorShapes::fail(const std::string& name) const {
  fail_(name);
  // A callback that returned would let a tensor that does not fit pass.
  throw std::logic_error("a shape check's failure callback returned");
}

}  // namespace corvane
