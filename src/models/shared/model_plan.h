#pragma once

// What every model plan is built from. A plan is a small public object owning its private
// implementation record; the record's first field is the shared ModelBundle (destroyed last,
// since every tensor view points into its mapped file), then a table of zero-copy views of the
// bundle's tensors, looked up by name, then the model's configuration. Loading goes in named
// steps, each a function of the record (load_assets, check_tensors, ... as the model needs):
//
//   1. open_plan_bundle<Error>: open the bundle, check its processor kind;
//   2. the assets: parse them and read configuration and vocabularies through a JsonCursor at
//      their root ("assets"), which names every value in its messages by its path, or by less
//      where the model's messages are fixed texts (no place, "[]" for an element, a map's path
//      for its values) and then notes the path, with the shared readers of model_assets.h
//      (configuration values, vocabularies, strings that become text of documents);
//   3. view_bundle_tensors: view every tensor in manifest order, each dtype checked by the
//      plan's own rule, then mapped by the shared dtype view;
//   4. the shared encoders the assets name (encoder_assets.h: the character language models
//      and the transformer);
//   5. the tensors: each required name looked up (the plan's "missing ... tensor" error), then
//      every shape the model's operations rely on (tensor_shapes.h: rank first, then each size,
//      sizes from the configuration computed with the overflow checks of checked_size.h), and
//      the LSTM parameter lists (lstm_parameters);
//   6. the run shapes: the working tensors and kernels built from the checked tensors.
//
// The plan constructor runs the loader through load_plan<Error>, which turns JSON reader errors
// into the plan's error with the same text. Inference holds c10::InferenceMode around the tensor
// work. Only model sources include this header (it carries ATen).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/error_notes.h"
#include "core/json_value.h"
#include "core/model_bundle.h"
#include "models/shared/bundle_tensor_view.h"
#include "models/shared/string_id_map.h"
#include "models/shared/tensor_shapes.h"

namespace corvane {

// A map from names, probed by std::string_view without a copy.
template <typename Value>
using NameMap = std::unordered_map<std::string, Value, TransparentStringHash, std::equal_to<>>;

// Tensor name to a view into the bundle's mapped tensor file.
using TensorTable = NameMap<at::Tensor>;

// Opens the bundle at `path` and checks that it was made for `kind`; otherwise throws
// Error("expected " + article_and_kind + " bundle, got '" + actual + "'"), article_and_kind
// being for example "a tokenize" or "an MWT". Bundle failures stay ModelBundleError.
template <typename Error>
std::shared_ptr<const ModelBundle> open_plan_bundle(const std::filesystem::path& path,
                                                    bool verify_checksums, std::string_view kind,
                                                    std::string_view article_and_kind) {
  auto bundle = std::make_shared<const ModelBundle>(path, verify_checksums);
  if (bundle->processor() != kind)
    throw Error("expected " + std::string(article_and_kind) + " bundle, got '" +
                bundle->processor() + "'");
  return bundle;
}

// Every tensor of the bundle in manifest order, viewed in place (view_bundle_tensor). A plan
// that accepts fewer element types than the view passes `check(descriptor)`, which throws the
// plan's own error first.
template <typename Error, typename Check>
TensorTable view_bundle_tensors(const ModelBundle& bundle, Check&& check) {
  TensorTable table;
  table.reserve(bundle.tensors().size());
  for (const TensorDescriptor& descriptor : bundle.tensors()) {
    check(descriptor);
    table.emplace(descriptor.name, view_bundle_tensor<Error>(bundle, descriptor.name));
  }
  return table;
}

// The view named `name`; otherwise Error(missing_prefix + name + "'"), for example
// "missing tokenizer weight: '".
template <typename Error>
const at::Tensor& find_tensor(const TensorTable& table, std::string_view name,
                              std::string_view missing_prefix) {
  const auto found = table.find(name);
  if (found == table.end())
    throw Error(std::string(missing_prefix) + std::string(name) + "'");
  return found->second;
}

// The shape checks of a plan (TensorShapes, or a class built on it): tensors are found with the
// plan's own `tensor(name)`, and one that does not fit is refused with Error(misfit_prefix + name
// + "'"), for example "MWT tensor has an unexpected shape: '". The checks refer to `plan`.
template <typename Error, typename Shapes = TensorShapes, typename Plan>
Shapes plan_shapes(const Plan& plan, std::string misfit_prefix) {
  return Shapes([&plan](const std::string& name) -> const at::Tensor& { return plan.tensor(name); },
                [prefix = std::move(misfit_prefix)](const std::string& name) {
                  throw Error(prefix + name + "'");
                });
}

// The flat parameter list of a bidirectional LSTM with biases, in the order libtorch takes it:
// for each layer k, forward then "_reverse", weight_ih, weight_hh, bias_ih, bias_hh, each named
// prefix + kind + "_l" + k + suffix and fetched with `lookup(name)` (which throws when absent).
template <typename Lookup>
std::vector<at::Tensor> lstm_parameters(Lookup&& lookup, std::string_view prefix,
                                        std::int64_t layers) {
  std::vector<at::Tensor> parameters;
  // The layer count comes from a bundle's configuration: an absurd one must end at the first
  // missing name, not in a huge allocation (or an overflowing size) up front.
  if (layers > 0 && layers <= 256) parameters.reserve(static_cast<std::size_t>(8 * layers));
  for (std::int64_t k = 0; k < layers; ++k) {
    for (const char* suffix : {"", "_reverse"}) {
      for (const char* kind : {"weight_ih_l", "weight_hh_l", "bias_ih_l", "bias_hh_l"})
        parameters.push_back(lookup(std::string(prefix) + kind + std::to_string(k) + suffix));
    }
  }
  return parameters;
}

// Runs a plan's loader; a JsonError (malformed assets, a missing key, a value of the wrong type)
// becomes the plan's Error with the same message, every other exception passes unchanged.
template <typename Error, typename Load>
auto load_plan(Load&& load) -> decltype(load()) {
  try {
    return load();
  } catch (const json::JsonError& error) {
    throw_as<Error>(error);
  }
}

}  // namespace corvane
