#include "models/syntax/highway_lstm.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/index_select.h>
#include <ATen/ops/zeros.h>

namespace corvane {
namespace {

// Y + sigmoid(G) * tanh(Hw) for every row, from Y [rows, 2H] and [G, Hw] [rows, 4H]. libtorch's
// element-wise kernels compute a tensor's last few values on another path than the rest (a
// scalar loop after the vector one), so a value would depend on where the tensor ends; one
// plain loop computes every value alike.
at::Tensor highway_sum(const at::Tensor& recurrent, const at::Tensor& gates) {
  const std::int64_t rows = recurrent.size(0);
  const std::int64_t width = recurrent.size(1);
  at::Tensor out = at::empty({rows, width}, recurrent.options());
  const float* y = recurrent.const_data_ptr<float>();
  const float* g = gates.const_data_ptr<float>();
  float* o = out.mutable_data_ptr<float>();
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* gate = g + r * 2 * width;
    const float* highway = gate + width;
    for (std::int64_t j = 0; j < width; ++j) {
      const float open = 1.0f / (1.0f + std::exp(-gate[j]));
      o[r * width + j] = y[r * width + j] + open * std::tanh(highway[j]);
    }
  }
  return out;
}

// Where the stacked rows of each sentence sit in a padded [sentences, steps] batch.
std::vector<std::int64_t> padded_positions(std::span<const std::int64_t> lengths,
                                           std::int64_t steps) {
  std::vector<std::int64_t> positions;
  for (std::size_t i = 0; i < lengths.size(); ++i)
    for (std::int64_t t = 0; t < lengths[i]; ++t)
      positions.push_back(static_cast<std::int64_t>(i) * steps + t);
  return positions;
}

}  // namespace

at::Tensor run_highway_lstm(std::span<const HighwayLayer> layers, const at::Tensor& rows,
                            std::span<const std::int64_t> lengths) {
  const auto count = static_cast<std::int64_t>(lengths.size());
  std::int64_t steps = 0;
  for (const std::int64_t length : lengths) steps = std::max(steps, length);
  // The sentences share a zero-padded batch, each in its own slot (the kernel takes rows of any
  // lengths in any order, and never reads past a row's length).
  std::vector<std::int64_t> positions = padded_positions(lengths, steps);
  const at::Tensor index =
      at::from_blob(positions.data(), {static_cast<std::int64_t>(positions.size())}, at::kLong);
  at::Tensor x = rows.to(at::kFloat).contiguous();
  for (const HighwayLayer& layer : layers) {
    const at::Tensor padded =
        at::zeros({count * steps, x.size(1)}, x.options()).index_copy_(0, index, x);
    const at::Tensor output = layer.lstm.run(padded.view({count, steps, x.size(1)}), lengths);
    const at::Tensor recurrent =
        at::index_select(output.reshape({count * steps, output.size(2)}), 0, index);
    x = highway_sum(recurrent, layer.gate_and_highway(x));
  }
  return x;
}

}  // namespace corvane
