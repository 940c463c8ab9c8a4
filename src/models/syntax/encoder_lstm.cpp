#include "models/syntax/encoder_lstm.h"

#include <algorithm>
#include <tuple>

#include <ATen/ops/_pack_padded_sequence.h>
#include <ATen/ops/_pad_packed_sequence.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/lstm.h>

namespace corvane {

at::Tensor run_lstm_layer(const at::Tensor& x, std::span<const std::int64_t> lengths,
                          const std::vector<at::Tensor>& params, const at::Tensor& h0,
                          const at::Tensor& c0, bool bidirectional) {
  const std::int64_t batch = x.size(0);
  const std::int64_t steps = x.size(1);
  const at::Tensor h = h0.expand({h0.size(0), batch, h0.size(2)}).contiguous();
  const at::Tensor c = c0.expand({c0.size(0), batch, c0.size(2)}).contiguous();
  // A forward-only pass never looks past a position, and rows of full length have no padding:
  // both run dense, which takes libtorch's fused kernels. A backward pass over shorter rows
  // must start at each row's own end, so it runs over the packed sequence.
  const bool dense = !bidirectional || std::all_of(lengths.begin(), lengths.end(),
                                                   [&](std::int64_t n) { return n == steps; });
  if (dense) {
    return std::get<0>(at::lstm(x, {h, c}, params, /*has_biases=*/true, /*num_layers=*/1,
                                /*dropout=*/0.0, /*train=*/false, bidirectional,
                                /*batch_first=*/true));
  }
  std::vector<std::int64_t> sizes(lengths.begin(), lengths.end());
  const at::Tensor length_tensor =
      at::from_blob(sizes.data(), {static_cast<std::int64_t>(sizes.size())}, at::kLong);
  const auto [data, batch_sizes] = at::_pack_padded_sequence(x, length_tensor, true);
  const at::Tensor output =
      std::get<0>(at::lstm(data, batch_sizes, {h, c}, params, /*has_biases=*/true,
                           /*num_layers=*/1, /*dropout=*/0.0, /*train=*/false, bidirectional));
  return std::get<0>(at::_pad_packed_sequence(output, batch_sizes, true, 0.0, steps));
}

}  // namespace corvane
