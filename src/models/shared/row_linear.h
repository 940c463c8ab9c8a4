#pragma once

// A linear map, y = x W^T + b, whose every output row depends on its own input row alone: the
// same values, bit for bit, whatever rows it is computed with and however many intra-op threads
// share the work. libtorch's matrix products choose their blocking, and with it the order in
// which each sum is added up, by the number of rows and of threads (a row alone even takes a
// matrix-vector path of its own), so a word's vector would change with the sentences it is
// batched with. Here every sum adds its terms in one fixed order (panel_product.h).
//
// Built once at load from the bundle's weight and bias in any element type; it keeps float32
// copies of its own and computes in float32.

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

class RowLinear {
 public:
  RowLinear() = default;
  // `weight` [out, in]; `bias` [out], or undefined for a map without bias. Throws
  // std::invalid_argument when the shapes do not fit.
  explicit RowLinear(const at::Tensor& weight, const at::Tensor& bias = {});

  std::int64_t in_features() const { return in_; }
  std::int64_t out_features() const { return out_; }

  // `x` [..., in] of any element type: [..., out] float32.
  at::Tensor operator()(const at::Tensor& x) const;

 private:
  std::vector<float> panels_;  // the weight, transposed, in the products' column panels
  std::vector<float> bias_;    // [out], zeros without a bias
  std::int64_t in_ = 0;
  std::int64_t out_ = 0;
};

}  // namespace corvane
