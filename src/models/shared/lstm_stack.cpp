/*
 * Wraps the LSTM kernel for tensors. The constructor checks libtorch's flat parameter list and an
 * optional embedding against the shape, then builds the kernel from float32 contiguous tensors.
 * Each run checks its input, lengths and initial states before handing raw spans to the kernel.
 * The three public runs differ only in how the output is sized and which kernel entry they call.
 * checked_run does the shared checking and allocation, then calls that entry through a lambda. Bad
 * input throws std::invalid_argument; a parameter mismatch goes to the caller's Reject first.
 */
#include "models/shared/lstm_stack.h"

#include <stdexcept>

#include <ATen/ops/empty.h>

namespace corvane {
namespace {

// The usable shape, the parameters checked against it, and their float32 contiguous copies
// (a float32 contiguous parameter is used as it is: the kernel only reads it).
std::vector<at::Tensor> checked_float_params(const std::vector<at::Tensor>& params,
                                             const LstmShape& shape,
                                             const LstmStack::Reject& reject) {
  // Every mismatch goes through here: the caller's Reject gets the index and is expected to throw
  // its own error type.
  const auto fail = [&](std::size_t index) {
    reject(index);
    // A Reject that returns is a caller's mistake; refuse all the same.
    throw std::invalid_argument("LSTM parameters do not fit the configuration");
  };
  // gates is 4H, the rows of each weight and the length of each bias. output_width is directions *
  // H, the input width of every layer after the first. count is the expected number of parameters,
  // four per layer and direction.
  std::int64_t gates = 0, count = 0, output_width = 0;
  // An overflowing product counts as an unusable shape, and every failure here reports
  // params.size(). Example: layers 2, directions 2, hidden 3 gives gates 12, output_width 6 and
  // count 16.
  if (shape.input_size < 1 || shape.hidden_size < 1 || shape.layers < 1 ||
      (shape.directions != 1 && shape.directions != 2) ||
      __builtin_mul_overflow(shape.hidden_size, 4, &gates) ||
      __builtin_mul_overflow(shape.hidden_size, shape.directions, &output_width) ||
      __builtin_mul_overflow(shape.layers, shape.directions * 4, &count) ||
      static_cast<std::int64_t>(params.size()) != count)
    fail(params.size());
  std::vector<at::Tensor> converted;
  converted.reserve(params.size());
  std::size_t index = 0;
  for (std::int64_t layer = 0; layer < shape.layers; ++layer) {
    // Layer 0 reads the model input; every later layer reads both directions of the layer below
    // side by side. So with hidden 3 and two directions, layer 1's weight_ih must be [12, 6].
    const std::int64_t input = layer == 0 ? shape.input_size : output_width;
    for (std::int64_t d = 0; d < shape.directions; ++d) {
      // The four expected shapes, in libtorch's order: weight_ih, weight_hh, bias_ih, bias_hh.
      for (const std::vector<std::int64_t>& expected : {std::vector<std::int64_t>{gates, input},
                                                        {gates, shape.hidden_size},
                                                        {gates},
                                                        {gates}}) {
        // index walks params in the same order as the loops; count already matched params.size(),
        // so it stays in range.
        const at::Tensor& param = params[index];
        // Undefined and non-CPU tensors are refused before their sizes are read. Any floating type
        // passes, because the conversion below brings it to float32.
        if (!param.defined() || !param.device().is_cpu() ||
            !at::isFloatingType(param.scalar_type()) || param.sizes() != at::IntArrayRef(expected))
          fail(index);
        converted.push_back(param.to(at::kFloat).contiguous());
        ++index;
      }
    }
  }
  return converted;
}

LstmKernel build_kernel(const std::vector<at::Tensor>& params, const LstmShape& shape,
                        const LstmStack::Reject& reject, const at::Tensor& embedding) {
  const std::vector<at::Tensor> floats = checked_float_params(params, shape, reject);
  std::vector<LstmDirectionWeights> weights;
  // Each group of four converted tensors is one layer and direction, forward before backward; the
  // kernel gets raw pointers into them.
  for (std::size_t first = 0; first < floats.size(); first += 4)
    weights.push_back({floats[first].const_data_ptr<float>(),
                       floats[first + 1].const_data_ptr<float>(),
                       floats[first + 2].const_data_ptr<float>(),
                       floats[first + 3].const_data_ptr<float>()});
  if (!embedding.defined()) return LstmKernel(weights, shape);
  // The embedding's width must equal input_size, since its rows take the place of input vectors in
  // run_picked_ids.
  if (!embedding.device().is_cpu() || !at::isFloatingType(embedding.scalar_type()) ||
      embedding.dim() != 2 || embedding.size(1) != shape.input_size)
    throw std::invalid_argument("LSTM embedding must be [rows, input size] floats");
  const at::Tensor values = embedding.to(at::kFloat).contiguous();
  // The row count travels with the pointer, so the kernel knows the table's size.
  const LstmEmbedding rows{values.const_data_ptr<float>(), values.size(0)};
  return LstmKernel(weights, shape, &rows);
}

// The values of a float32 contiguous tensor.
std::span<const float> values_of(const at::Tensor& x) {
  // Precondition: x is already float32 and contiguous; the span covers all numel elements in
  // memory order.
  return {x.const_data_ptr<float>(), static_cast<std::size_t>(x.numel())};
}

// A state tensor as float32 [layers * directions, rows or 1, H], contiguous.
at::Tensor checked_state(const at::Tensor& state, const LstmShape& shape, std::int64_t rows,
                         const char* name) {
  // The second dimension may be 1 (one state shared by every row) or rows (one per row); any other
  // size is refused.
  if (!state.device().is_cpu() || !at::isFloatingType(state.scalar_type()) || state.dim() != 3 ||
      state.size(0) != shape.state_count() || (state.size(1) != 1 && state.size(1) != rows) ||
      state.size(2) != shape.hidden_size)
    throw std::invalid_argument(std::string("LSTM ") + name +
                                " must be [layers * directions, 1 or rows, hidden]");
  return state.to(at::kFloat).contiguous();
}

}  // namespace

LstmStack::LstmStack(const std::vector<at::Tensor>& params, const LstmShape& shape,
                     const Reject& reject, const at::Tensor& embedding)
    : kernel_(build_kernel(params, shape, reject, embedding)) {}

template <class KernelRun>
LstmRun LstmStack::checked_run(const at::Tensor& input, bool ids,
                               std::span<const std::int64_t> lengths, const at::Tensor& h0,
                               const at::Tensor& c0, std::vector<std::int64_t> output_sizes,
                               const KernelRun& kernel_run) const {
  const LstmShape& shape = kernel_.shape();
  // For ids only the element type and rank are checked, because their columns are steps, not
  // features.
  if (!input.defined() || !input.device().is_cpu() ||
      (ids ? input.scalar_type() != at::kLong || input.dim() != 2
           : !at::isFloatingType(input.scalar_type()) || input.dim() != 3 ||
                 input.size(2) != shape.input_size))
    throw std::invalid_argument(ids ? "LSTM ids must be [rows, steps] int64"
                                    : "LSTM input must be [rows, steps, input size] floats");
  const std::int64_t rows = input.size(0);
  if (static_cast<std::int64_t>(lengths.size()) != rows)
    throw std::invalid_argument("LSTM lengths must give one length per row");
  // A lone h0 or c0 is refused rather than paired with zeros.
  if (h0.defined() != c0.defined())
    throw std::invalid_argument("LSTM initial states need both h0 and c0");
  // ids stay int64. Float input of any floating type becomes float32 so that values_of can view
  // it.
  const at::Tensor x = ids ? input.contiguous() : input.to(at::kFloat).contiguous();
  const auto options = at::TensorOptions().dtype(at::kFloat);
  // The output takes output_sizes. h and c always hold one state per row, [layers * directions,
  // rows, H], even when the initial states are shared. at::empty does not initialize any of them.
  LstmRun result{at::empty(output_sizes, options),
                 at::empty({shape.state_count(), rows, shape.hidden_size}, options),
                 at::empty({shape.state_count(), rows, shape.hidden_size}, options)};
  // Declared outside the branch so the converted states, whose pointers go into initial, live
  // until the kernel call returns.
  at::Tensor h_start, c_start;
  LstmInitialStates initial{};
  if (h0.defined()) {
    h_start = checked_state(h0, shape, rows, "h0");
    c_start = checked_state(c0, shape, rows, "c0");
    if (h_start.size(1) != c_start.size(1))
      throw std::invalid_argument("LSTM h0 and c0 must have the same shape");
    // The flag marks per-row states. A single row with size 1 counts as shared, since both layouts
    // are then identical.
    initial = {h_start.const_data_ptr<float>(), c_start.const_data_ptr<float>(),
               h_start.size(1) == rows && rows != 1};
  }
  const LstmFinalStates final_states{result.h.mutable_data_ptr<float>(),
                                     result.c.mutable_data_ptr<float>()};
  // steps is the input's second dimension T. Without h0 and c0 the kernel gets null initial
  // states.
  kernel_run(x, x.size(1),
             std::span<float>(result.output.mutable_data_ptr<float>(),
                              static_cast<std::size_t>(result.output.numel())),
             h0.defined() ? &initial : nullptr, &final_states);
  return result;
}

LstmRun LstmStack::run(const at::Tensor& input, std::span<const std::int64_t> lengths,
                       const at::Tensor& h0, const at::Tensor& c0,
                       const LstmRunOptions& options) const {
  // Sized before any check: an input that is not 3-D gets a placeholder, and checked_run then
  // rejects that input on the float path.
  const std::vector<std::int64_t> sizes =
      input.defined() && input.dim() == 3
          ? std::vector<std::int64_t>{input.size(0), input.size(1), shape().output_width()}
          : std::vector<std::int64_t>{0, 0, shape().output_width()};
  return checked_run(input, false, lengths, h0, c0, sizes,
                     [&](const at::Tensor& x, std::int64_t steps, std::span<float> output,
                         const LstmInitialStates* initial, const LstmFinalStates* final_states) {
                       kernel_.run(values_of(x), lengths, steps, output, initial, final_states,
                                   options);
                     });
}

LstmRun LstmStack::run_picked(const at::Tensor& input, std::span<const std::int64_t> lengths,
                              std::span<const LstmPick> picks, const at::Tensor& h0,
                              const at::Tensor& c0, const LstmRunOptions& options) const {
  // The output has one row of output_width per pick, whatever B and T are.
  return checked_run(input, false, lengths, h0, c0,
                     {static_cast<std::int64_t>(picks.size()), shape().output_width()},
                     [&](const at::Tensor& x, std::int64_t steps, std::span<float> output,
                         const LstmInitialStates* initial, const LstmFinalStates* final_states) {
                       kernel_.run_picked(values_of(x), lengths, steps, picks, output, initial,
                                          final_states, options);
                     });
}

LstmRun LstmStack::run_picked_ids(const at::Tensor& ids, std::span<const std::int64_t> lengths,
                                  std::span<const LstmPick> picks, const at::Tensor& h0,
                                  const at::Tensor& c0, const LstmRunOptions& options) const {
  return checked_run(ids, true, lengths, h0, c0,
                     {static_cast<std::int64_t>(picks.size()), shape().output_width()},
                     [&](const at::Tensor& x, std::int64_t steps, std::span<float> output,
                         const LstmInitialStates* initial, const LstmFinalStates* final_states) {
                       // The ids reach the kernel as one flat int64 span in row-major [B, T]
                       // order.
                       kernel_.run_picked_ids(
                           {x.const_data_ptr<std::int64_t>(), static_cast<std::size_t>(x.numel())},
                           lengths, steps, picks, output, initial, final_states, options);
                     });
}

}  // namespace corvane
