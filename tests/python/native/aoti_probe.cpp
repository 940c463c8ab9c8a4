// Runs AOTInductor packages from native code, for the toolchain test.
#include <cstdint>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/from_blob.h>
#include <c10/core/InferenceMode.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <torch/csrc/inductor/aoti_package/model_package_loader.h>

#include "testing.h"

namespace nb = nanobind;

namespace {

// Runs an AOTInductor package that takes two int64 inputs of shape [1, n] and returns one
// float32 output; returns the output's shape and its values in row-major order.
nb::tuple run_aoti_package(const std::string& path, std::vector<std::int64_t> first,
                           std::vector<std::int64_t> second) {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
  {
    nb::gil_scoped_release release;
    c10::InferenceMode guard;
    torch::inductor::AOTIModelPackageLoader loader(path);
    const auto options = at::TensorOptions().dtype(at::kLong);
    auto a = at::from_blob(first.data(), {1, static_cast<std::int64_t>(first.size())}, options);
    auto b = at::from_blob(second.data(), {1, static_cast<std::int64_t>(second.size())}, options);
    std::vector<at::Tensor> outputs = loader.run({a, b});
    at::Tensor out = outputs.at(0).contiguous();
    shape.assign(out.sizes().begin(), out.sizes().end());
    const float* data = out.data_ptr<float>();
    values.assign(data, data + out.numel());
  }
  return nb::make_tuple(shape, values);
}

}  // namespace

namespace corvane::testing {

void init_aoti_probe(nb::module_& m) {
  m.def("run_aoti_package", &run_aoti_package, nb::arg("path"), nb::arg("first"),
        nb::arg("second"));
}

}  // namespace corvane::testing
