// The tokenizer's own LSTM kernel against libtorch's LSTM on the same weights: every row of a
// batch of different lengths, widths that fill whole vectors and widths with tails; and every
// row of a batch exactly equal to the same row run alone.
#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include <ATen/TensorOperators.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/lstm.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/zeros.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include "models/text/bidirectional_lstm.h"

namespace corvane {
namespace {

TEST(BidirectionalLstm, EqualsLibtorchRowByRow) {
  // Inference mode keeps libtorch from recording autograd history for the random tensors and the
  // reference calls below.
  c10::InferenceMode guard;
  for (const auto& [input_size, hidden] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 5}, {49, 8}, {20, 64}, {7, 13}}) {
    SCOPED_TRACE(hidden);
    std::vector<at::Tensor> params;
    // In at::lstm's order with biases: input weights, recurrent weights, then two bias vectors;
    // the forward direction first, then the backward one.
    for (int direction = 0; direction < 2; ++direction) {
      params.push_back(at::rand({4 * hidden, input_size}) * 2 - 1);
      params.push_back(at::rand({4 * hidden, hidden}) * 2 - 1);
      params.push_back(at::rand({4 * hidden}) - 0.5);
      params.push_back(at::rand({4 * hidden}) - 0.5);
    }
    // Turns the four tensors from first on into raw float pointers: 0 gives the forward direction,
    // 4 the backward one.
    auto weights = [&](int first) {
      return LstmDirectionWeights{params[first].data_ptr<float>(),
                                  params[first + 1].data_ptr<float>(),
                                  params[first + 2].data_ptr<float>(),
                                  params[first + 3].data_ptr<float>()};
    };
    const BidirectionalLstm lstm(weights(0), weights(4), input_size, hidden);
    const std::vector<std::int64_t> lengths = {9, 9, 6, 1, 1};
    const std::int64_t steps = 11;  // longer than every row: trailing positions stay zero
    const auto rows = static_cast<std::int64_t>(lengths.size());
    const at::Tensor input = at::rand({rows, steps, input_size}) * 4 - 2;
    // Prefilled with -7 so a position that run leaves unwritten fails the check for zeros past a
    // row's length.
    std::vector<float> output(static_cast<std::size_t>(rows * steps * 2 * hidden), -7.0f);
    lstm.run({input.data_ptr<float>(), static_cast<std::size_t>(input.numel())}, lengths, steps,
             output);
    // Views output without copying; comparing it with at::lstm requires each step's forward half
    // to come before its backward half.
    const at::Tensor actual = at::from_blob(output.data(), {rows, steps, 2 * hidden});
    const std::vector<at::Tensor> states = {at::zeros({2, 1, hidden}), at::zeros({2, 1, hidden})};
    for (std::int64_t r = 0; r < rows; ++r) {
      // Cut to its own length, so the reference's backward direction starts at the row's last real
      // step rather than at step 10.
      const at::Tensor row = input[r].slice(0, 0, lengths[r]).unsqueeze(0);
      const at::Tensor expected =
          std::get<0>(at::lstm(row, states, params, true, 1, 0.0, false, true, true))[0];
      const double difference =
          (actual[r].slice(0, 0, lengths[r]) - expected).abs().max().item<double>();
      EXPECT_LT(difference, 1e-5) << "row " << r;
      EXPECT_EQ(actual[r].slice(0, lengths[r]).abs().max().item<double>(), 0.0) << "row " << r;
    }
  }
}

// Batches from one to thirteen rows pass through every blocking of the products, and the
// remainders of a block as rows finish; a row's values must not change by a single bit.
TEST(BidirectionalLstm, RowsOfABatchEqualRowsAlone) {
  const std::int64_t input_size = 41, hidden = 12;
  std::vector<std::vector<float>> params;
  for (int tensor = 0; tensor < 8; ++tensor) {
    const std::int64_t size = tensor % 4 == 0   ? 4 * hidden * input_size
                              : tensor % 4 == 1 ? 4 * hidden * hidden
                                                : 4 * hidden;
    const at::Tensor values = at::rand({size}) * 2 - 1;
    // Copied into params, since values is destroyed at the end of each iteration and the weights
    // below point into params' storage.
    params.emplace_back(values.data_ptr<float>(), values.data_ptr<float>() + size);
  }
  auto weights = [&](int first) {
    return LstmDirectionWeights{params[first].data(), params[first + 1].data(),
                                params[first + 2].data(), params[first + 3].data()};
  };
  const BidirectionalLstm lstm(weights(0), weights(4), input_size, hidden);
  // Lengths fall from 14 to 1, so in a batch of count rows the longest rows run on after shorter
  // ones end.
  const std::vector<std::int64_t> lengths = {14, 14, 13, 12, 12, 11, 9, 9, 8, 6, 3, 1, 1};
  const std::int64_t steps = 14;
  const auto rows = static_cast<std::int64_t>(lengths.size());
  const std::int64_t row_values = steps * 2 * hidden;
  const at::Tensor input = at::rand({rows, steps, input_size}) * 4 - 2;
  const float* input_data = input.data_ptr<float>();
  for (std::int64_t count = 1; count <= rows; ++count) {
    std::vector<float> batch(static_cast<std::size_t>(count * row_values));
    // The first count rows lie contiguously at the start of input, so a prefix of its data and of
    // lengths forms the batch.
    lstm.run({input_data, static_cast<std::size_t>(count * steps * input_size)},
             std::span(lengths).first(static_cast<std::size_t>(count)), steps, batch);
    for (std::int64_t r = 0; r < count; ++r) {
      std::vector<float> alone(static_cast<std::size_t>(row_values));
      // Row r alone: its slice begins r · steps · input_size floats in, with its single length.
      lstm.run({input_data + r * steps * input_size, static_cast<std::size_t>(steps * input_size)},
               std::span(lengths).subspan(static_cast<std::size_t>(r), 1), steps, alone);
      // Compared with == and no tolerance, against the row's block of row_values floats in the
      // batch output.
      EXPECT_TRUE(std::equal(alone.begin(), alone.end(), batch.begin() + r * row_values))
          << count << " rows, row " << r;
    }
  }
}

}  // namespace
}  // namespace corvane
