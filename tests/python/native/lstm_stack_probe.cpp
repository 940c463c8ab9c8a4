// The shared LSTM stack and the segmented run of libtorch's dense LSTM on their own, for the
// benchmark that measures them against libtorch's packed LSTM at the shapes the models run.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>
#include <c10/core/InferenceMode.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "models/shared/lstm_segments.h"
#include "models/shared/lstm_stack.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

using FloatArray = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;
using OutArray = nb::ndarray<nb::numpy, float>;
using IdArray = nb::ndarray<const std::int64_t, nb::c_contig, nb::device::cpu>;
using InputArray = std::variant<FloatArray, IdArray>;

// Copies the array into a new tensor of the same shape that owns its memory, so later changes to
// the NumPy array do not reach it. The array type requires C-contiguous CPU data, so a flat
// `memcpy` matches the tensor's layout: a [2, 3, 4] array copies 24 floats, 96 bytes.
at::Tensor to_tensor(const FloatArray& array) {
  std::vector<std::int64_t> sizes(array.shape_ptr(), array.shape_ptr() + array.ndim());
  at::Tensor tensor = at::empty(sizes, at::kFloat);
  std::memcpy(tensor.mutable_data_ptr<float>(), array.data(), array.size() * sizeof(float));
  return tensor;
}

// The contiguous tensor is kept on the heap and owned by the capsule. The NumPy array reads the
// tensor's own memory, and the capsule frees the tensor when Python drops the array.
OutArray to_array(at::Tensor tensor) {
  auto* owned = new at::Tensor(tensor.contiguous());
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<at::Tensor*>(p); });
  std::vector<std::size_t> shape(owned->sizes().begin(), owned->sizes().end());
  return OutArray(owned->mutable_data_ptr<float>(), shape.size(), shape.data(), owner);
}

// "auto", "calling", "rows" or "steps".
LstmThreading threading_named(const std::string& name) {
  // Maps the Python-side names to threading modes; any other name throws `std::invalid_argument`.
  if (name == "auto") return LstmThreading::kAuto;
  if (name == "calling") return LstmThreading::kCallingThread;
  if (name == "rows") return LstmThreading::kRowGroups;
  if (name == "steps") return LstmThreading::kStepPieces;
  throw std::invalid_argument("threading must be auto, calling, rows or steps");
}

class LstmStackProbe {
 public:
  LstmStackProbe(const std::vector<FloatArray>& params, std::int64_t input_size,
                 std::int64_t hidden_size, std::int64_t layers, std::int64_t directions,
                 std::optional<FloatArray> embedding) {
    // Held while the parameters are copied and the stack is built, so those tensors are created in
    // inference mode.
    c10::InferenceMode guard;
    std::vector<at::Tensor> tensors;
    // Parameters keep the order Python passed them in.
    for (const FloatArray& param : params) tensors.push_back(to_tensor(param));
    // Built in the constructor body, after the parameters are converted under the guard, hence the
    // `unique_ptr`; an absent embedding is passed as an undefined tensor.
    stack_ = std::make_unique<LstmStack>(
        tensors, LstmShape{input_size, hidden_size, layers, directions},
        reject_with<std::invalid_argument>("LSTM parameters do not fit the shape"),
        embedding ? to_tensor(*embedding) : at::Tensor());
  }

  nb::tuple run(const FloatArray& input, std::vector<std::int64_t> lengths,
                std::optional<FloatArray> h0, std::optional<FloatArray> c0,
                const std::string& threading, std::int64_t row_groups,
                std::int64_t scratch_bytes, std::int64_t slots) const {
    c10::InferenceMode guard;
    const at::Tensor x = to_tensor(input);
    // Absent initial states are passed as undefined tensors, leaving their handling to the stack.
    const at::Tensor h = h0 ? to_tensor(*h0) : at::Tensor();
    const at::Tensor c = c0 ? to_tensor(*c0) : at::Tensor();
    // An unknown threading name throws here, before any input reaches the stack.
    const LstmRunOptions options{.scratch_bytes = scratch_bytes,
                                 .threading = threading_named(threading),
                                 .row_groups = row_groups,
                                 .slots = slots};
    LstmRun result;
    {
      // The GIL is released only around the stack's run: copying the inputs before it and building
      // NumPy arrays after it both happen with the GIL held.
      nb::gil_scoped_release release;
      result = stack_->run(x, lengths, h, c, options);
    }
    // Returns (output, h, c) in that order, each as its own NumPy array.
    return nb::make_tuple(to_array(result.output), to_array(result.h), to_array(result.c));
  }

  // Only the (row, position) outputs of `picks`, one row of output each, from float inputs
  // [rows, steps, input size] or from ids [rows, steps] into the stack's embedding.
  OutArray run_picked(const InputArray& input, std::vector<std::int64_t> lengths,
                      const std::vector<std::pair<std::int64_t, std::int64_t>>& picks,
                      const std::string& threading, std::int64_t row_groups,
                      std::int64_t scratch_bytes, std::int64_t slots) const {
    c10::InferenceMode guard;
    std::vector<LstmPick> chosen;
    // Picks keep the caller's order, one output row per pick.
    for (const auto& [row, position] : picks) chosen.push_back({row, position});
    const LstmRunOptions options{.scratch_bytes = scratch_bytes,
                                 .threading = threading_named(threading),
                                 .row_groups = row_groups,
                                 .slots = slots};
    LstmRun result;
    // An int64 array is taken as ids into the stack's embedding; any other input is treated as
    // float input.
    if (const auto* ids = std::get_if<IdArray>(&input)) {
      std::vector<std::int64_t> sizes(ids->shape_ptr(), ids->shape_ptr() + ids->ndim());
      // Ids are copied into a new long tensor of the same shape, the same way `to_tensor` copies
      // floats.
      const at::Tensor x = at::empty(sizes, at::kLong);
      std::memcpy(x.mutable_data_ptr<std::int64_t>(), ids->data(),
                  ids->size() * sizeof(std::int64_t));
      nb::gil_scoped_release release;
      result = stack_->run_picked_ids(x, lengths, chosen, {}, {}, options);
    } else {
      const at::Tensor x = to_tensor(std::get<FloatArray>(input));
      nb::gil_scoped_release release;
      result = stack_->run_picked(x, lengths, chosen, {}, {}, options);
    }
    // Only the picked outputs are returned; the run's `h` and `c` are dropped.
    return to_array(result.output);
  }

 private:
  std::unique_ptr<LstmStack> stack_;
};

// One direction, zero initial states; rows sorted longest first.
class LstmSegmentsProbe {
 public:
  // Copies the parameters in order; `at(1)` throws `std::out_of_range` when fewer than two are
  // given.
  LstmSegmentsProbe(const std::vector<FloatArray>& params, std::int64_t layers) : layers_(layers) {
    c10::InferenceMode guard;
    for (const FloatArray& param : params) params_.push_back(to_tensor(param));
    // The hidden size is read from the second dimension of the second parameter: for a [512, 128]
    // parameter it is 128, so `h0_` is [layers, 1, 128].
    const std::int64_t hidden = params_.at(1).size(1);
    h0_ = at::zeros({layers, 1, hidden});
  }

  OutArray run(const FloatArray& input, std::vector<std::int64_t> lengths) const {
    c10::InferenceMode guard;
    const at::Tensor x = to_tensor(input);
    at::Tensor output;
    {
      nb::gil_scoped_release release;
      // The same zero tensor is passed as both initial states.
      output = run_lstm_segments(params_, layers_, x, lengths, h0_, h0_);
    }
    return to_array(output);
  }

 private:
  std::vector<at::Tensor> params_;
  std::int64_t layers_;
  at::Tensor h0_;
};

}  // namespace

// The `scratch_bytes` defaults come from a default `LstmRunOptions`, so Python's default matches
// the C++ one; `row_groups` and `slots` default to 0.
void init_lstm_stack_probe(nb::module_& m) {
  nb::class_<LstmStackProbe>(m, "LstmStack")
      .def(nb::init<const std::vector<FloatArray>&, std::int64_t, std::int64_t, std::int64_t,
                    std::int64_t, std::optional<FloatArray>>(),
           nb::arg("params"), nb::arg("input_size"), nb::arg("hidden_size"), nb::arg("layers"),
           nb::arg("directions"), nb::arg("embedding") = nb::none())
      .def("run", &LstmStackProbe::run, nb::arg("input"), nb::arg("lengths"),
           nb::arg("h0") = nb::none(), nb::arg("c0") = nb::none(), nb::arg("threading") = "auto",
           nb::arg("row_groups") = 0, nb::arg("scratch_bytes") = LstmRunOptions{}.scratch_bytes,
           nb::arg("slots") = 0)
      .def("run_picked", &LstmStackProbe::run_picked, nb::arg("input"), nb::arg("lengths"),
           nb::arg("picks"), nb::arg("threading") = "auto", nb::arg("row_groups") = 0,
           nb::arg("scratch_bytes") = LstmRunOptions{}.scratch_bytes, nb::arg("slots") = 0);
  // Exposed to Python as `LstmSegments`; it takes only the parameters and the layer count.
  nb::class_<LstmSegmentsProbe>(m, "LstmSegments")
      .def(nb::init<const std::vector<FloatArray>&, std::int64_t>(), nb::arg("params"),
           nb::arg("layers"))
      .def("run", &LstmSegmentsProbe::run, nb::arg("input"), nb::arg("lengths"));
}

}  // namespace corvane::testing
