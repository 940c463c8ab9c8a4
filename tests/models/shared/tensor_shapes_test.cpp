/*
 * Checks the shape checks applied to loaded tensors. has_shape compares rank before any size,
 * treats any_size as a wildcard, and matches no dimension against an overflowed size. TensorShapes
 * fetches tensors through a lookup callback and reports misfits through a failure callback, so
 * callers see their own errors. lstm_params_match checks a flat LSTM parameter list against the
 * input width, hidden size, layer count and directions.
 */
#include "models/shared/tensor_shapes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ops/zeros.h>

#include "models/shared/checked_size.h"

namespace corvane {
namespace {

// Only shapes are examined, so the contents are zeros of a fixed element type.
at::Tensor zeros(std::vector<std::int64_t> sizes) { return at::zeros(sizes, at::kFloat); }

// Large enough that doubling it, or multiplying half of it by four, exceeds int64.
constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();

TEST(TensorShapes, RankFirstThenEverySize) {
  // The product exceeds int64, so this holds the overflowed result that the size checks below must
  // match against nothing.
  const std::optional<std::int64_t> overflowed = checked_mul(kHuge, 2);
  const at::Tensor matrix = zeros({3, 4});
  const at::Tensor filter = zeros({2, 1, 5, 7});
  EXPECT_TRUE(has_shape(matrix, {3, 4}));
  EXPECT_FALSE(has_shape(matrix, {4, 3}));
  EXPECT_FALSE(has_shape(matrix, {3}));  // another rank: no size is compared
  EXPECT_FALSE(has_shape(zeros({1, 3, 4}), {3, 4}));  // an extra leading dimension of 1
  EXPECT_TRUE(has_shape(matrix, {any_size, 4}));
  EXPECT_TRUE(has_shape(matrix, {any_size, any_size}));
  EXPECT_FALSE(has_shape(zeros({3}), {any_size, any_size}));
  EXPECT_FALSE(has_shape(matrix, {3, overflowed}));  // an overflowed size fits nothing
  EXPECT_TRUE(has_shape(zeros({0, 4}), {0, std::optional<std::int64_t>(4)}));
  EXPECT_TRUE(has_shape(zeros({}), {}));  // a scalar
  // Wildcards may sit anywhere in the rank; the fixed sizes still have to match, so 6 against the
  // filter's 5 fails.
  EXPECT_TRUE(has_shape(filter, {any_size, 1, 5, any_size}));
  EXPECT_FALSE(has_shape(filter, {any_size, 1, 6, any_size}));
}

TEST(TensorShapes, ChecksByNameFailWithThePlansErrorNamingTheTensor) {
  const std::map<std::string, at::Tensor> table = {{"weight", zeros({6, 4})},
                                                   {"bias", zeros({6})}};
  // Lookup throws out_of_range for unknown names and failure throws invalid_argument, so each
  // message below shows which callback produced it.
  const TensorShapes shapes(
      [&](const std::string& name) -> const at::Tensor& {
        const auto found = table.find(name);
        if (found == table.end()) throw std::out_of_range("missing tensor: '" + name + "'");
        return found->second;
      },
      [](const std::string& name) {
        throw std::invalid_argument("unexpected shape: '" + name + "'");
      });
  EXPECT_NO_THROW(shapes.expect("weight", {6, 4}));
  // The arguments are the name, the expected rank and a dimension index: weight [6, 4] gives 6 at
  // index 0, while bias [6] asked as rank 2 fails.
  EXPECT_EQ(shapes.dimension("weight", 2, 0), 6);
  EXPECT_EQ(shapes.dimension("bias", 1, 0), 6);
  // Catches any std::exception, so errors from both callbacks can be compared by text.
  const auto message = [&](const std::function<void()>& check) -> std::string {
    try {
      check();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  };
  EXPECT_EQ(message([&] { shapes.expect("weight", {6, 5}); }), "unexpected shape: 'weight'");
  EXPECT_EQ(message([&] { shapes.expect("bias", {6, 1}); }), "unexpected shape: 'bias'");
  EXPECT_EQ(message([&] { shapes.dimension("bias", 2, 1); }), "unexpected shape: 'bias'");
  // An absent name fails inside the lookup, before any shape is compared.
  EXPECT_EQ(message([&] { shapes.expect("absent", {1}); }), "missing tensor: 'absent'");
  EXPECT_EQ(message([&] { shapes.fail("weight"); }), "unexpected shape: 'weight'");

  // A failure callback that does not throw cannot let a misfit pass.
  const TensorShapes lenient(
      [&](const std::string& name) -> const at::Tensor& { return table.at(name); },
      [](const std::string&) {});
  // When the failure callback returns normally, expect still throws logic_error.
  EXPECT_THROW(lenient.expect("weight", {1, 1}), std::logic_error);
}

// The flat parameter list of an LSTM with these sizes, in libtorch's order.
std::vector<at::Tensor> lstm_params(std::int64_t input, std::int64_t hidden, std::int64_t layers,
                                    std::int64_t directions) {
  std::vector<at::Tensor> params;
  for (std::int64_t layer = 0; layer < layers; ++layer) {
    for (std::int64_t direction = 0; direction < directions; ++direction) {
      // Layers after the first read the concatenated directions of the layer below, so their input
      // width is hidden * directions.
      params.push_back(zeros({4 * hidden, layer == 0 ? input : hidden * directions}));
      params.push_back(zeros({4 * hidden, hidden}));
      // Two bias vectors per layer and direction: lstm_params(5, 3, 2, 2) yields 2 * 2 * 4 = 16
      // tensors.
      params.push_back(zeros({4 * hidden}));
      params.push_back(zeros({4 * hidden}));
    }
  }
  return params;
}

TEST(TensorShapes, LstmParameterListsMatchTheirSizesExactly) {
  EXPECT_TRUE(lstm_params_match(lstm_params(5, 3, 2, 2), 5, 3, 2, 2));
  EXPECT_TRUE(lstm_params_match(lstm_params(5, 3, 1, 1), 5, 3, 1, 1));
  // Zero layers and an empty list match, whatever the other sizes are.
  EXPECT_TRUE(lstm_params_match({}, 5, 3, 0, 2));
  EXPECT_FALSE(lstm_params_match(lstm_params(5, 3, 2, 2), 6, 3, 2, 2));  // input width
  EXPECT_FALSE(lstm_params_match(lstm_params(5, 3, 2, 2), 5, 4, 2, 2));  // hidden size
  EXPECT_FALSE(lstm_params_match(lstm_params(5, 3, 2, 2), 5, 3, 1, 2));  // layer count
  EXPECT_FALSE(lstm_params_match(lstm_params(5, 3, 2, 1), 5, 3, 2, 2));  // directions
  EXPECT_FALSE(lstm_params_match(lstm_params(5, 3, 2, 2), 5, 3, -1, 2));
  // Layer 1 reads both directions of layer 0.
  std::vector<at::Tensor> narrow = lstm_params(5, 3, 2, 2);
  // Index 8 is layer 1, direction 0, input weights: 4 * 3 = 12 rows, but only 3 columns where 3 *
  // 2 = 6 are expected.
  narrow[8] = zeros({12, 3});
  EXPECT_FALSE(lstm_params_match(narrow, 5, 3, 2, 2));
  // A bias of another rank, and sizes whose arithmetic overflows, match nothing.
  std::vector<at::Tensor> flat_bias = lstm_params(5, 3, 1, 1);
  // Index 3 is the second bias of the only layer: it has shape [1, 12] where [12] is expected.
  flat_bias[3] = zeros({1, 12});
  EXPECT_FALSE(lstm_params_match(flat_bias, 5, 3, 1, 1));
  // 4 * (kHuge / 2) exceeds int64.
  EXPECT_FALSE(lstm_params_match(lstm_params(5, 3, 1, 1), 5, kHuge / 2, 1, 1));
  // kHuge / 2 layers times two directions times four tensors exceeds int64.
  EXPECT_FALSE(lstm_params_match(lstm_params(5, 3, 1, 1), 5, 3, kHuge / 2, 2));
}

}  // namespace
}  // namespace corvane
