#include "models/syntax/highway_lstm.h"

#include <ATen/ops/add.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/mul.h>
#include <ATen/ops/sigmoid.h>
#include <ATen/ops/tanh.h>


namespace corvane {

at::Tensor run_highway_lstm(std::span<const HighwayLayer> layers, at::Tensor x,
                            std::span<const std::int64_t> lengths) {
  for (const HighwayLayer& layer : layers) {
    const at::Tensor recurrent = layer.lstm.run(x, lengths).to(x.scalar_type());
    const at::Tensor gate = at::sigmoid(at::linear(x, layer.gate_weight, layer.gate_bias));
    const at::Tensor highway = at::tanh(at::linear(x, layer.highway_weight, layer.highway_bias));
    x = at::add(recurrent, at::mul(gate, highway));
  }
  return x;
}

}  // namespace corvane
