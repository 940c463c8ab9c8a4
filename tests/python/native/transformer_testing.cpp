// Test entry points for TransformerAsset, which only model plans hold: load one from a bundle
// written by tests/python/fixtures/bundle_writer.py and run it, with results as (shape, rows).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/InferenceMode.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/json.h"
#include "core/model_bundle.h"
#include "models/shared/transformer_asset.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

// A shape and the rows of a float32 matrix.
nb::tuple shape_and_rows(const at::Tensor& matrix) {
  const at::Tensor rows = matrix.contiguous();
  std::vector<std::int64_t> shape(rows.sizes().begin(), rows.sizes().end());
  std::vector<std::vector<float>> values;
  const float* data = rows.data_ptr<float>();
  for (std::int64_t row = 0; row < rows.size(0); ++row)
    values.emplace_back(data + row * rows.size(1), data + (row + 1) * rows.size(1));
  return nb::make_tuple(shape, values);
}

// Builds the asset of a bundle's assets member "transformer" in place, as a plan builds it.
// `after_open`, when given, is called once the bundle is open (and verified), before the asset
// loads its package: a test can change the files on disk in between.
void load_transformer_asset(TransformerAsset* self, const std::filesystem::path& bundle_path, bool verify_checksums,
                            const nb::object& after_open) {
  auto bundle = std::make_shared<const ModelBundle>(bundle_path, verify_checksums);
  if (!after_open.is_none()) after_open();
  const json::JsonValue assets = json::parse_json(bundle->assets());
  new (self) TransformerAsset(bundle, JsonCursor(assets, "assets").member("transformer"));
}

}  // namespace

void init_transformer_testing(nb::module_& m) {
  nb::class_<TransformerAsset>(m, "TransformerAsset")
      .def("__init__", &load_transformer_asset, nb::arg("bundle_path"), nb::arg("verify_checksums") = false,
           nb::arg("after_open").none() = nb::none())
      .def("encode",
           [](const TransformerAsset& asset, const std::vector<std::string>& words, bool keep_endpoints) {
             at::Tensor rows;
             {
               nb::gil_scoped_release release;
               c10::InferenceMode guard;
               rows = asset.encode(words, keep_endpoints);
             }
             return shape_and_rows(rows);
           },
           nb::arg("words"), nb::arg("keep_endpoints") = false)
      .def("encode_ids",
           [](const TransformerAsset& asset, const std::vector<std::int64_t>& ids,
              const std::vector<std::int64_t>& mask) {
             at::Tensor rows;
             {
               nb::gil_scoped_release release;
               c10::InferenceMode guard;
               rows = asset.encode_ids(ids, mask);
             }
             return shape_and_rows(rows);
           },
           nb::arg("input_ids"), nb::arg("attention_mask") = std::vector<std::int64_t>())
      .def("tokenize", &TransformerAsset::tokenize, nb::arg("words"), nb::arg("add_special_tokens") = true)
      .def_prop_ro("hidden_size", &TransformerAsset::hidden_size)
      .def_prop_ro("model_path", [](const TransformerAsset& asset) { return asset.encoder().model_path(); })
      .def_prop_ro("model_max_length", [](const TransformerAsset& asset) { return asset.encoder().model_max_length(); });
}

}  // namespace corvane::testing
