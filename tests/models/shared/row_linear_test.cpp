// The row-by-row linear map: libtorch's linear to float rounding, over shapes that leave partial
// column panels and over inputs of more than two dimensions, with and without a bias and from
// weights of other element types; and every row the same, bit for bit, alone, among other rows
// and on one or four intra-op threads.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <ATen/Parallel.h>
#include <ATen/ops/allclose.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/randn.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include "models/shared/row_linear.h"

namespace corvane {
namespace {

struct Shape {
  std::int64_t in;
  std::int64_t out;
  std::int64_t rows;
  bool bias;
};

// Widths below, at and past one column panel (64) and several; one row and many.
const Shape kShapes[] = {{1, 1, 1, true},     {7, 5, 3, false},    {64, 64, 17, true},
                         {100, 65, 70, true}, {300, 400, 33, false}, {2048, 200, 5, true}};

TEST(RowLinear, MatchesLibtorchAndComputesEveryRowAsAlone) {
  c10::InferenceMode guard;
  const int threads = at::get_num_threads();
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE("in " + std::to_string(shape.in) + " out " + std::to_string(shape.out) +
                 " rows " + std::to_string(shape.rows));
    at::manual_seed(shape.in * 1000 + shape.out);
    const at::Tensor weight = at::randn({shape.out, shape.in});
    const at::Tensor bias = shape.bias ? at::randn({shape.out}) : at::Tensor();
    const at::Tensor x = at::randn({shape.rows, shape.in});
    const RowLinear linear(weight, bias);
    EXPECT_EQ(linear.in_features(), shape.in);
    EXPECT_EQ(linear.out_features(), shape.out);

    at::set_num_threads(1);
    const at::Tensor batched = linear(x);
    EXPECT_TRUE(at::allclose(batched, at::linear(x, weight, bias), 1e-5, 1e-4));
    at::set_num_threads(4);
    const at::Tensor on_four_threads = linear(x);
    at::set_num_threads(threads);
    EXPECT_TRUE(at::equal(on_four_threads, batched));
    for (std::int64_t r = 0; r < shape.rows; ++r)
      ASSERT_TRUE(at::equal(linear(x.narrow(0, r, 1)), batched.narrow(0, r, 1))) << "row " << r;
  }
}

TEST(RowLinear, KeepsLeadingDimensionsAndTakesOtherElementTypes) {
  c10::InferenceMode guard;
  at::manual_seed(3);
  const at::Tensor weight = at::randn({6, 4}, at::kDouble);
  const at::Tensor bias = at::randn({6}, at::kDouble);
  const at::Tensor x = at::randn({2, 3, 4}, at::kDouble);
  const at::Tensor y = RowLinear(weight, bias)(x);
  EXPECT_EQ(y.scalar_type(), at::kFloat);
  ASSERT_EQ(y.sizes(), at::IntArrayRef({2, 3, 6}));
  EXPECT_TRUE(at::allclose(y, at::linear(x, weight, bias).to(at::kFloat), 1e-5, 1e-5));
  EXPECT_EQ(RowLinear(weight)(x.narrow(1, 0, 0)).sizes(), at::IntArrayRef({2, 0, 6}));
}

TEST(RowLinear, RefusesShapesThatDoNotFit) {
  const at::Tensor weight = at::randn({6, 4});
  EXPECT_THROW(RowLinear(weight.view({24})), std::invalid_argument);
  EXPECT_THROW(RowLinear(weight, at::randn({5})), std::invalid_argument);
  const RowLinear linear(weight);
  EXPECT_THROW(linear(at::randn({3, 5})), std::invalid_argument);
}

}  // namespace
}  // namespace corvane
