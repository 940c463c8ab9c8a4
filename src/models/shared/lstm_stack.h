#pragma once

// The LSTM of a model, for model code: built once at load from libtorch's flat LSTM parameter
// list and run on padded batch-first tensors with per-row lengths. It checks every parameter's
// rank, shape and element type against the configuration at load (libtorch's fused kernels take
// them on trust and read past a short view), then keeps float32 copies in the kernel's own
// layout: the bundle's mapped weights are only read, never written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "models/shared/lstm_kernel.h"

namespace corvane {

// The output of a run: `output` [B, T, directions * H] float32, zero past each row's length;
// `h` and `c` [layers * directions, B, H], each row's state after its last step.
struct LstmRun {
  at::Tensor output;
  at::Tensor h;
  at::Tensor c;
};

class LstmStack {
 public:
  // Called with the index of the first parameter that does not fit the shape (params.size()
  // when the list has the wrong length or the shape itself is unusable); it must throw the
  // model's own error. See `reject_with`.
  using Reject = std::function<void(std::size_t index)>;

  // `params` in libtorch's flat order: per layer, per direction (forward first), weight_ih
  // [4H, input] (input = input_size for layer 0, else directions * H), weight_hh [4H, H],
  // bias_ih [4H], bias_hh [4H]; any floating element type. With an `embedding` [rows,
  // input_size] (any floating type; std::invalid_argument otherwise), runs may also take their
  // inputs by id (run_picked_ids).
  LstmStack(const std::vector<at::Tensor>& params, const LstmShape& shape, const Reject& reject,
            const at::Tensor& embedding = {});

  const LstmShape& shape() const { return kernel_.shape(); }

  // `input` [B, T, input_size] (any floating type), `lengths` B values in [0, T] in any order.
  // `h0` and `c0` are both undefined (zero initial states) or both [layers * directions, 1, H]
  // (shared by every row) or [layers * directions, B, H]. Throws std::invalid_argument on
  // inputs that do not fit. Const and thread-safe.
  LstmRun run(const at::Tensor& input, std::span<const std::int64_t> lengths,
              const at::Tensor& h0 = {}, const at::Tensor& c0 = {},
              const LstmRunOptions& options = {}) const;

  // As run, but `output` holds only the picked positions: [picks, directions * H], pick i's
  // row at its position (lstm_kernel.h). Throws std::invalid_argument also on a pick outside
  // its row.
  LstmRun run_picked(const at::Tensor& input, std::span<const std::int64_t> lengths,
                     std::span<const LstmPick> picks, const at::Tensor& h0 = {},
                     const at::Tensor& c0 = {}, const LstmRunOptions& options = {}) const;

  // As run_picked on the embedding's rows named by `ids` [B, T] int64 (those within the rows'
  // lengths must name rows of the stack's embedding; std::invalid_argument otherwise), bit for
  // bit.
  LstmRun run_picked_ids(const at::Tensor& ids, std::span<const std::int64_t> lengths,
                         std::span<const LstmPick> picks, const at::Tensor& h0 = {},
                         const at::Tensor& c0 = {}, const LstmRunOptions& options = {}) const;

 private:
  // Checks the input (floats [B, T, input_size], or with `ids` int64 [B, T]), the lengths and the
  // states, makes the result tensors (the output of `output_sizes`), then runs the kernel
  // through `kernel_run` with the input (float32 or int64, contiguous), the steps, the output,
  // the initial states (or null) and the final ones.
  template <class KernelRun>
  LstmRun checked_run(const at::Tensor& input, bool ids, std::span<const std::int64_t> lengths,
                      const at::Tensor& h0, const at::Tensor& c0,
                      std::vector<std::int64_t> output_sizes, const KernelRun& kernel_run) const;

  LstmKernel kernel_;
};

// A Reject that throws Error(message) whichever parameter failed.
template <class Error>
LstmStack::Reject reject_with(std::string message) {
  return [message = std::move(message)](std::size_t) { throw Error(message); };
}

}  // namespace corvane
