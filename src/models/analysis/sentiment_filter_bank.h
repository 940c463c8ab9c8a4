#pragma once

// The sentiment classifier's full-width convolution filters with their max pooling, computed as
// one matrix product. A full-width filter n of height h and C channels has, at position t,
// the value  sum over k < h of  x[t + k] . w_n[c, k]  (+ bias), and the classifier keeps, per
// group of pooling-width channels, the largest relu'd value over all positions. The products
// x[t] . w_n[c, k] of every position, filter, offset k and channel come out of one product of
// the batch's rows with all filters' weights; each filter's sums then add h products per
// channel, so the positions are never gathered into windows. Since adding a bias and relu are
// monotone, the largest sum over positions is taken first and the bias and relu applied once.
//
// float32 only: models of other element types take libtorch's convolution.

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

class FullWidthFilterBank {
 public:
  struct Filter {
    std::int64_t height = 0;
    at::Tensor weight;  // [C, 1, height, width], float32
    at::Tensor bias;    // [C], float32
  };

  // The filters in order; every weight's last size is the input width.
  explicit FullWidthFilterBank(const std::vector<Filter>& filters);

  // x: float32 [B, T, width], T at least every filter's height. One float32 [B, C / pooling]
  // tensor per filter, in order: per group of `pooling` consecutive channels (an incomplete
  // last group dropped), the largest relu'd value over the group and all positions. A NaN in a
  // group makes its value NaN.
  std::vector<at::Tensor> pooled(const at::Tensor& x, std::int64_t pooling) const;

 private:
  struct Placement {
    std::int64_t height = 0;
    std::int64_t channels = 0;
    std::int64_t column = 0;  // first column of the filter's products
  };
  std::vector<Placement> placements_;
  at::Tensor weights_;  // [sum of height x channels, width]: row column + k x C + c is w[c, k]
  std::vector<at::Tensor> biases_;
};

}  // namespace corvane
