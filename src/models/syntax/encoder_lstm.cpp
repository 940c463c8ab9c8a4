/*
 * Builds the LSTM kernel and the float32 initial states once. Each run converts its input to
 * float32, passes it through the kernel and returns only the kernel's output.
 */
#include "models/syntax/encoder_lstm.h"

namespace corvane {
namespace {

// The states go through this once at construction, so every run hands the kernel the same float32
// contiguous tensors.
at::Tensor as_float(const at::Tensor& tensor) { return tensor.to(at::kFloat).contiguous(); }

}  // namespace

EncoderLstm::EncoderLstm(const std::vector<at::Tensor>& params, const at::Tensor& h0,
                         const at::Tensor& c0, const LstmShape& shape,
                         const LstmStack::Reject& reject)
    : kernel_(params, shape, reject), h0_(as_float(h0)), c0_(as_float(c0)) {}

at::Tensor EncoderLstm::run(const at::Tensor& x, std::span<const std::int64_t> lengths) const {
  return kernel_.run(x.to(at::kFloat), lengths, h0_, c0_).output;
}

}  // namespace corvane
