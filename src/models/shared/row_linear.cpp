#include "models/shared/row_linear.h"

#include <algorithm>
#include <stdexcept>

#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>

#include "models/shared/panel_product.h"

namespace corvane {

RowLinear::RowLinear(const at::Tensor& weight, const at::Tensor& bias) {
  if (!weight.defined() || weight.dim() != 2 ||
      (bias.defined() && (bias.dim() != 1 || bias.size(0) != weight.size(0))))
    throw std::invalid_argument("linear map needs an [out, in] weight and an [out] bias");
  out_ = weight.size(0);
  in_ = weight.size(1);
  const at::Tensor values = weight.to(at::kFloat).contiguous();
  panels_ = pack_panels(values.const_data_ptr<float>(), out_, in_);
  bias_.assign(static_cast<std::size_t>(out_), 0.0f);
  if (bias.defined()) {
    const at::Tensor b = bias.to(at::kFloat).contiguous();
    std::copy_n(b.const_data_ptr<float>(), out_, bias_.begin());
  }
}

at::Tensor RowLinear::operator()(const at::Tensor& x) const {
  if (!x.defined() || x.dim() < 1 || x.size(-1) != in_)
    throw std::invalid_argument("linear map input does not fit its weight");
  const at::Tensor input = x.to(at::kFloat).contiguous();
  std::vector<std::int64_t> sizes(x.sizes().begin(), x.sizes().end());
  sizes.back() = out_;
  at::Tensor output = at::empty(sizes, input.options());
  const std::int64_t rows = out_ == 0 ? 0 : output.numel() / out_;
  if (rows == 0) return output;
  // Every row's sums start from the bias (a start row shared by all rows: stride 0). Threads
  // take whole rows, at least about a million multiply-adds each, so that a row's sums are the
  // same whichever thread computes them.
  static const ProductIsa isa = widest_product_isa();
  const float* in = input.const_data_ptr<float>();
  float* out = output.mutable_data_ptr<float>();
  const std::int64_t panels = (out_ + kPanel - 1) / kPanel;
  const std::int64_t grain = std::max<std::int64_t>(1, (std::int64_t{1} << 20) / std::max<std::int64_t>(1, in_ * out_));
  at::parallel_for(0, rows, grain, [&](std::int64_t first, std::int64_t last) {
    multiply_add_panels(isa, in + first * in_, in_, last - first, in_, panels_.data(), out_, 0,
                        panels, {bias_.data(), 0, out + first * out_, out_});
  });
  return output;
}

}  // namespace corvane
