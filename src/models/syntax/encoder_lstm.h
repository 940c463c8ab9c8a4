#pragma once

// One recurrence of the word encoder (the character LSTM, a HighwayLSTM layer), built once at load
// from libtorch's flat parameter list and run on the engine's LSTM kernel whatever the batch: a
// row comes out the same, bit for bit, alone or among any other rows and on any number of
// intra-op threads. It computes in float32 whatever the bundle's element types, and only reads
// the bundle's weights.

#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

#include "models/shared/lstm_stack.h"

namespace corvane {

class EncoderLstm {
 public:
  // `params`: one layer's 4 (forward only) or 8 (forward, then reverse) tensors in libtorch's
  // order, `h0`, `c0` [directions, 1, H]; `reject` as for LstmStack. Throws what `reject` throws
  // when a parameter does not fit `shape`.
  EncoderLstm(const std::vector<at::Tensor>& params, const at::Tensor& h0, const at::Tensor& c0,
              const LstmShape& shape, const LstmStack::Reject& reject);

  // `x` [B, T, input] (any element type) with the rows' lengths (each at most T, in
  // any order): [B, T, directions × H] float32, zero past each row's length, every row started
  // from the stored states.
  at::Tensor run(const at::Tensor& x, std::span<const std::int64_t> lengths) const;

 private:
  LstmStack kernel_;
  at::Tensor h0_;  // float32 [directions, 1, H]
  at::Tensor c0_;
};

}  // namespace corvane
