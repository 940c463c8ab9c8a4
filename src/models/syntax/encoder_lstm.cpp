#include "models/syntax/encoder_lstm.h"

#include <algorithm>
#include <tuple>

#include <ATen/ops/_pack_padded_sequence.h>
#include <ATen/ops/_pad_packed_sequence.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/lstm.h>
#include <ATen/ops/lt.h>
#include <ATen/ops/mul.h>

namespace corvane {
namespace {

at::Tensor as_float(const at::Tensor& tensor) { return tensor.to(at::kFloat).contiguous(); }

}  // namespace

EncoderLstm::EncoderLstm(const std::vector<at::Tensor>& params, const at::Tensor& h0,
                         const at::Tensor& c0, const LstmShape& shape,
                         const LstmStack::Reject& reject)
    : kernel_(params, shape, reject), h0_(as_float(h0)), c0_(as_float(c0)) {
  // The kernel has checked every parameter; float32 ones are used as they are (views that are
  // only read), others are converted once.
  params_.reserve(params.size());
  for (const at::Tensor& param : params) params_.push_back(as_float(param));
}

at::Tensor EncoderLstm::run(const at::Tensor& x, std::span<const std::int64_t> lengths) const {
  const std::int64_t rows = x.size(0);
  const std::int64_t steps = x.size(1);
  if (rows <= kKernelRows) return kernel_.run(x.to(at::kFloat), lengths, h0_, c0_).output;

  const bool bidirectional = kernel_.shape().directions == 2;
  const at::Tensor input = x.to(at::kFloat);
  const at::Tensor h = h0_.expand({h0_.size(0), rows, h0_.size(2)}).contiguous();
  const at::Tensor c = c0_.expand({c0_.size(0), rows, c0_.size(2)}).contiguous();
  std::vector<std::int64_t> sizes(lengths.begin(), lengths.end());
  const at::Tensor length_tensor = at::from_blob(sizes.data(), {rows}, at::kLong);
  if (bidirectional && sizes.back() != steps) {
    // A backward pass over shorter rows must start at each row's own end: the packed sequence.
    const auto [data, batch_sizes] = at::_pack_padded_sequence(input, length_tensor, true);
    const at::Tensor output =
        std::get<0>(at::lstm(data, batch_sizes, {h, c}, params_, /*has_biases=*/true,
                             /*num_layers=*/1, /*dropout=*/0.0, /*train=*/false, bidirectional));
    return std::get<0>(at::_pad_packed_sequence(output, batch_sizes, true, 0.0, steps));
  }
  // A forward-only pass never looks past a position, and rows of full length have no padding:
  // both run dense, on libtorch's fused kernels; the positions past each length are cleared.
  const at::Tensor output =
      std::get<0>(at::lstm(input, {h, c}, params_, /*has_biases=*/true, /*num_layers=*/1,
                           /*dropout=*/0.0, /*train=*/false, bidirectional, /*batch_first=*/true));
  const at::Tensor inside =
      at::lt(at::arange(steps, at::kLong).unsqueeze(0), length_tensor.unsqueeze(1));
  return at::mul(output, inside.unsqueeze(2).to(at::kFloat));
}

}  // namespace corvane
