#include "models/analysis/sentiment_filter_bank.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <ATen/Parallel.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/mm.h>

namespace corvane {
namespace {

// Rows of the product computed at once: enough for an efficient product, few enough that the
// product's rows stay near the cache while their sums are taken.
constexpr std::int64_t kRowsPerProduct = 256;
// Multiply-adds below which a thread of the pool costs more than it saves.
constexpr std::int64_t kWorkPerThread = std::int64_t{1} << 22;

// The larger value, NaN winning: pooling lets a NaN through as libtorch's does.
inline float max_keeping_nan(float best, float value) {
  return (value > best || value != value) ? value : best;
}

}  // namespace

FullWidthFilterBank::FullWidthFilterBank(const std::vector<Filter>& filters) {
  std::vector<at::Tensor> rows;
  std::int64_t column = 0;
  for (const Filter& filter : filters) {
    const std::int64_t channels = filter.weight.size(0);
    placements_.push_back({filter.height, channels, column});
    // [C, 1, h, width] -> [h, C, width]: offset k's channels side by side. A copy: the bundle's
    // view is never rearranged in place.
    rows.push_back(filter.weight.squeeze(1).transpose(0, 1).reshape({-1, filter.weight.size(3)}));
    biases_.push_back(filter.bias.contiguous());
    column += filter.height * channels;
  }
  weights_ = at::cat(rows, 0).contiguous();
}

std::vector<at::Tensor> FullWidthFilterBank::pooled(const at::Tensor& x,
                                                    std::int64_t pooling) const {
  const std::int64_t batch = x.size(0);
  const std::int64_t length = x.size(1);
  const std::int64_t width = x.size(2);
  const std::int64_t columns = weights_.size(0);
  const at::Tensor input = x.contiguous();
  const float* data = input.const_data_ptr<float>();

  std::vector<at::Tensor> results;
  std::vector<float*> outputs;
  std::int64_t all_channels = 0;
  std::int64_t tallest = 1;
  for (const Placement& filter : placements_) {
    results.push_back(at::empty({batch, filter.channels / pooling}, input.options()));
    outputs.push_back(results.back().mutable_data_ptr<float>());
    all_channels += filter.channels;
    tallest = std::max(tallest, filter.height);
  }

  // Short sentences share a product; a long one runs alone, its positions in blocks (each
  // block's product also covers the rows that its last windows reach into), so that no product
  // grows with the sentence.
  const std::int64_t per_product = std::max<std::int64_t>(1, kRowsPerProduct / length);
  const std::int64_t block = length > kRowsPerProduct ? kRowsPerProduct : length;
  const std::int64_t chunks = (batch + per_product - 1) / per_product;
  // Chunks of sentences are independent: each runs its products on one thread of the pool,
  // when they are worth a thread.
  const std::int64_t chunk_work = std::max<std::int64_t>(1, per_product * length * width * columns);
  const std::int64_t grain = std::max<std::int64_t>(1, kWorkPerThread / chunk_work);
  at::parallel_for(0, chunks, grain, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> sums;
    std::vector<float> best;
    for (std::int64_t chunk = begin; chunk < end; ++chunk) {
      const std::int64_t first = chunk * per_product;
      const std::int64_t count = std::min(per_product, batch - first);
      // Per sentence and channel of every filter, the largest sum so far.
      best.assign(static_cast<std::size_t>(count * all_channels),
                  -std::numeric_limits<float>::infinity());
      for (std::int64_t t0 = 0; t0 < length; t0 += block) {
        // count > 1 only when one block covers whole sentences.
        const std::int64_t rows = std::min(length, t0 + block + tallest - 1) - t0;
        const float* start = data + (first * length + t0) * width;
        const at::Tensor products = at::mm(
            at::from_blob(const_cast<float*>(start), {count * rows, width}, input.options()),
            weights_.t());
        const float* p = products.const_data_ptr<float>();
        std::int64_t channel_offset = 0;
        for (const Placement& filter : placements_) {
          const std::int64_t channels = filter.channels;
          const std::int64_t t1 = std::min(t0 + block, length - filter.height + 1);
          sums.resize(static_cast<std::size_t>(channels));
          float* sum = sums.data();
          for (std::int64_t s = 0; s < count; ++s) {
            float* top = best.data() + s * all_channels + channel_offset;
            const float* sentence = p + s * rows * columns + filter.column;
            for (std::int64_t t = t0; t < t1; ++t) {
              const float* row = sentence + (t - t0) * columns;
              std::copy(row, row + channels, sum);
              for (std::int64_t k = 1; k < filter.height; ++k) {
                const float* shifted = row + k * columns + k * channels;
                for (std::int64_t c = 0; c < channels; ++c) sum[c] += shifted[c];
              }
              for (std::int64_t c = 0; c < channels; ++c) top[c] = max_keeping_nan(top[c], sum[c]);
            }
          }
          channel_offset += channels;
        }
      }
      std::int64_t channel_offset = 0;
      for (std::size_t n = 0; n < placements_.size(); ++n) {
        const std::int64_t channels = placements_[n].channels;
        const float* bias = biases_[n].const_data_ptr<float>();
        for (std::int64_t s = 0; s < count; ++s) {
          const float* top = best.data() + s * all_channels + channel_offset;
          float* out = outputs[n] + (first + s) * (channels / pooling);
          for (std::int64_t g = 0; g < channels / pooling; ++g) {
            float value = -std::numeric_limits<float>::infinity();
            for (std::int64_t c = g * pooling; c < (g + 1) * pooling; ++c)
              value = max_keeping_nan(value, top[c] + bias[c]);
            out[g] = value < 0.0f ? 0.0f : value;  // relu; NaN stays
          }
        }
        channel_offset += channels;
      }
    }
  });
  return results;
}

}  // namespace corvane
