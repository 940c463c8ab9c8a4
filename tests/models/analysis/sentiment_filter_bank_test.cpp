// The sentiment classifier's full-width filters computed as one product against libtorch's
// convolution, relu and max pooling: sentences short enough to share a product and long ones
// taken in blocks of positions, with the largest window placed at every kind of position.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <ATen/Parallel.h>
#include <ATen/TensorOperators.h>
#include <ATen/ops/abs.h>
#include <ATen/ops/max.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/conv2d.h>
#include <ATen/ops/max_pool2d.h>
#include <ATen/ops/relu.h>
#include <ATen/ops/tensor.h>
#include <c10/core/InferenceMode.h>

#include "models/analysis/sentiment_filter_bank.h"
#include "../one_intra_op_thread.h"

namespace corvane {
namespace {

at::Tensor uniform(at::IntArrayRef sizes, float low, float high, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> draw(low, high);
  std::int64_t count = 1;
  for (const std::int64_t size : sizes) count *= size;
  std::vector<float> values(static_cast<std::size_t>(count));
  for (float& value : values) value = draw(generator);
  return at::tensor(values).reshape(sizes);
}

// The pooled features as the classifier's definition computes them.
at::Tensor convolved(const at::Tensor& x, const FullWidthFilterBank::Filter& filter,
                     std::int64_t pooling) {
  at::Tensor y = at::conv2d(x.unsqueeze(1), filter.weight, filter.bias, {1, x.size(2)});
  y = at::relu(y.squeeze(3));
  return at::max_pool2d(y, {pooling, y.size(2)}).squeeze(2);
}

void expect_matches(const FullWidthFilterBank& bank,
                    const std::vector<FullWidthFilterBank::Filter>& filters, const at::Tensor& x,
                    std::int64_t pooling) {
  const std::vector<at::Tensor> got = bank.pooled(x, pooling);
  ASSERT_EQ(got.size(), filters.size());
  for (std::size_t n = 0; n < filters.size(); ++n) {
    const at::Tensor expected = convolved(x, filters[n], pooling);
    ASSERT_EQ(got[n].sizes(), expected.sizes());
    EXPECT_LT(at::abs(got[n] - expected).max().item<float>(), 1e-4f) << "filter " << n;
  }
}

std::vector<FullWidthFilterBank::Filter> make_filters(std::int64_t width, float low) {
  std::vector<FullWidthFilterBank::Filter> filters;
  unsigned seed = 1;
  for (const auto& [height, channels] : {std::pair{3, 6}, {1, 5}, {5, 7}}) {
    filters.push_back({height, uniform({channels, 1, height, width}, low, 1.0f, seed++),
                       uniform({channels}, -0.5f, 0.5f, seed++)});
  }
  return filters;
}

// Small tensors: the pool's threads would only wait for each other.
using SentimentFilterBank = testing::OneIntraOpThreadTest;

TEST_F(SentimentFilterBank, MatchesConvolutionAndPooling) {
  c10::InferenceMode guard;
  const auto filters = make_filters(9, -1.0f);
  const FullWidthFilterBank bank(filters);
  // Lengths from the tallest filter's height to several blocks of positions; 7 sentences do not
  // divide evenly into products.
  for (const std::int64_t length : {5, 17, 255, 256, 257, 700}) {
    SCOPED_TRACE(length);
    const at::Tensor x = uniform({7, length, 9}, -1.0f, 1.0f, static_cast<unsigned>(length));
    for (const std::int64_t pooling : {1, 2, 4}) expect_matches(bank, filters, x, pooling);
  }
}

TEST_F(SentimentFilterBank, EveryPositionCanHoldTheLargestWindow) {
  c10::InferenceMode guard;
  // Positive weights: the windows over the one large row win, whichever offset weighs most.
  const auto filters = make_filters(4, 0.0f);
  const FullWidthFilterBank bank(filters);
  for (const std::int64_t length : {40, 600}) {
    for (const std::int64_t peak : {0, 1, 19, 253, 254, 255, 256, 257, 258, 511, 512, 599}) {
      if (peak >= length) continue;
      SCOPED_TRACE(::testing::Message() << "length " << length << ", peak " << peak);
      at::Tensor x = uniform({2, length, 4}, 0.0f, 0.1f, 3);
      x = at::cat({x.narrow(1, 0, peak), x.narrow(1, peak, 1) + 10.0f,
                   x.narrow(1, peak + 1, length - peak - 1)}, 1);
      expect_matches(bank, filters, x, 1);
    }
  }
}

TEST_F(SentimentFilterBank, ThreadsShareOutTheSentencesWithoutChangingABit) {
  c10::InferenceMode guard;
  const auto filters = make_filters(64, -1.0f);
  const FullWidthFilterBank bank(filters);
  const at::Tensor x = uniform({9, 300, 64}, -1.0f, 1.0f, 5);
  const std::vector<at::Tensor> alone = bank.pooled(x, 2);
  at::set_num_threads(2);
  const std::vector<at::Tensor> shared = bank.pooled(x, 2);
  for (std::size_t n = 0; n < filters.size(); ++n) EXPECT_TRUE(alone[n].equal(shared[n]));
}

TEST_F(SentimentFilterBank, NaNReachesItsGroup) {
  c10::InferenceMode guard;
  const auto filters = make_filters(3, -1.0f);
  const FullWidthFilterBank bank(filters);
  at::Tensor x = uniform({1, 6, 3}, -1.0f, 1.0f, 9);
  x = at::cat({x.narrow(1, 0, 2), x.narrow(1, 2, 1) * std::numeric_limits<float>::quiet_NaN(),
               x.narrow(1, 3, 3)}, 1);
  for (const at::Tensor& pooled : bank.pooled(x, 1))
    for (std::int64_t c = 0; c < pooled.size(1); ++c) EXPECT_TRUE(std::isnan(pooled[0][c].item<float>()));
}

}  // namespace
}  // namespace corvane
