#pragma once

// What the LSTM tests compare with: random parameters and inputs that a seed fixes, and
// libtorch's LSTM over packed sequences, as the models' eager references run it.

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <ATen/TensorOperators.h>
#include <ATen/ops/_pack_padded_sequence.h>
#include <ATen/ops/_pad_packed_sequence.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/lstm.h>
#include <ATen/ops/tensor.h>
#include <ATen/ops/zeros.h>

#include "models/shared/lstm_stack.h"

namespace corvane::lstm_reference {

// Uniform values in [-scale, scale), the same for the same seed.
inline at::Tensor random_tensor(at::IntArrayRef sizes, float scale, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-scale, scale);
  std::int64_t count = 1;
  for (const std::int64_t size : sizes) count *= size;
  std::vector<float> values(static_cast<std::size_t>(count));
  for (float& value : values) value = uniform(generator);
  return at::tensor(values).reshape(sizes);
}

// libtorch's flat parameter list for `shape`: per layer, per direction, weight_ih, weight_hh,
// bias_ih, bias_hh.
inline std::vector<at::Tensor> random_params(const LstmShape& shape, unsigned seed) {
  std::vector<at::Tensor> params;
  const std::int64_t gates = 4 * shape.hidden_size;
  for (std::int64_t layer = 0; layer < shape.layers; ++layer) {
    const std::int64_t input = layer == 0 ? shape.input_size : shape.output_width();
    for (std::int64_t d = 0; d < shape.directions; ++d) {
      params.push_back(random_tensor({gates, input}, 0.6f, seed++));
      params.push_back(random_tensor({gates, shape.hidden_size}, 0.6f, seed++));
      params.push_back(random_tensor({gates}, 0.5f, seed++));
      params.push_back(random_tensor({gates}, 0.5f, seed++));
    }
  }
  return params;
}

// What the models' eager references compute: the rows of non-zero length sorted longest
// first, packed, run through libtorch's LSTM from (h0, c0) [L*D, B, H], unpacked with zeros;
// a row of length 0 keeps zeros and its initial state.
inline LstmRun packed_reference(const at::Tensor& input, std::span<const std::int64_t> lengths,
                         const std::vector<at::Tensor>& params, const LstmShape& shape,
                         const at::Tensor& h0, const at::Tensor& c0) {
  const std::int64_t rows = input.size(0), steps = input.size(1);
  LstmRun expected{at::zeros({rows, steps, shape.output_width()}), h0.clone(), c0.clone()};
  std::vector<std::int64_t> order;
  for (std::int64_t r = 0; r < rows; ++r)
    if (lengths[r] > 0) order.push_back(r);
  if (order.empty()) return expected;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return lengths[a] > lengths[b]; });
  std::vector<std::int64_t> sorted_lengths;
  for (const std::int64_t r : order) sorted_lengths.push_back(lengths[r]);
  const at::Tensor index = at::tensor(order);
  const auto [data, batch_sizes] =
      at::_pack_padded_sequence(input.index_select(0, index), at::tensor(sorted_lengths), true);
  const auto [out, h, c] =
      at::lstm(data, batch_sizes, {h0.index_select(1, index), c0.index_select(1, index)},
               params, true, shape.layers, 0.0, false, shape.directions == 2);
  const at::Tensor padded = std::get<0>(at::_pad_packed_sequence(out, batch_sizes, true, 0.0, steps));
  expected.output.index_copy_(0, index, padded);
  expected.h.index_copy_(1, index, h);
  expected.c.index_copy_(1, index, c);
  return expected;
}

inline double largest_difference(const at::Tensor& a, const at::Tensor& b) {
  return a.numel() == 0 ? 0.0 : (a - b).abs().max().item<double>();
}

// Copies of float32 parameters in memory that is then made read-only, as a mapped bundle's
// weights are: code that writes to them faults.
class ReadOnlyParams {
 public:
  explicit ReadOnlyParams(const std::vector<at::Tensor>& params) {
    for (const at::Tensor& param : params) bytes_ += param.numel() * sizeof(float);
    memory_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    auto* next = static_cast<float*>(memory_);
    for (const at::Tensor& param : params) {
      std::memcpy(next, param.const_data_ptr<float>(), param.numel() * sizeof(float));
      tensors_.push_back(at::from_blob(next, param.sizes()));
      next += param.numel();
    }
    if (mprotect(memory_, bytes_, PROT_READ) != 0) throw std::runtime_error("mprotect failed");
  }
  ~ReadOnlyParams() { munmap(memory_, bytes_); }
  ReadOnlyParams(const ReadOnlyParams&) = delete;
  ReadOnlyParams& operator=(const ReadOnlyParams&) = delete;

  const std::vector<at::Tensor>& tensors() const { return tensors_; }

 private:
  void* memory_ = nullptr;
  std::size_t bytes_ = 0;
  std::vector<at::Tensor> tensors_;
};

}  // namespace corvane::lstm_reference
