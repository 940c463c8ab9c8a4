/*
 * Checks that bundle_dtype_scalar_type maps each listed bundle dtype name to its c10 scalar type.
 * For any other name, find_bundle_dtype_scalar_type returns no value and bundle_dtype_scalar_type
 * throws the error type given as its template argument.
 */
#include "models/shared/bundle_dtype.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace corvane {
namespace {

TEST(BundleDtype, MapsViewableDtypesAndRefusesTheRestWithTheCallersError) {
  const std::pair<const char*, c10::ScalarType> types[] = {
      {"uint8", c10::kByte},   {"int8", c10::kChar},      {"int16", c10::kShort},
      {"int32", c10::kInt},    {"int64", c10::kLong},     {"float16", c10::kHalf},
      {"float32", c10::kFloat}, {"float64", c10::kDouble}, {"bool", c10::kBool},
      {"bfloat16", c10::kBFloat16}};
  for (const auto& [dtype, type] : types)
    EXPECT_EQ(bundle_dtype_scalar_type<CharLMModelError>(dtype), type) << dtype;
  // Names must match exactly, so a capitalised name and the empty string are refused just like the
  // unlisted unsigned and complex types.
  for (const char* dtype : {"uint16", "uint32", "uint64", "complex64", "complex128", "Float32", ""}) {
    EXPECT_FALSE(find_bundle_dtype_scalar_type(dtype).has_value()) << dtype;
    try {
      bundle_dtype_scalar_type<Seq2SeqModelError>(dtype);
      ADD_FAILURE() << dtype;
    } catch (const Seq2SeqModelError& e) {
      EXPECT_EQ(std::string(e.what()), "ATen view does not support bundle dtype: " + std::string(dtype));
    }
  }
}

}  // namespace
}  // namespace corvane
