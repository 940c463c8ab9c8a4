/*
 * Checks how a long subword sequence is split into overlapping windows for a transformer with a
 * length limit. It covers the stride derived from that limit and how window outputs are stitched
 * back, taking each row from the first window that holds it. It also checks the refusal of windows
 * whose width or row count is wrong, the checks on the exported package's single output tensor,
 * and base64 decoding of the tokenizer character map. Every failure is compared by the text of its
 * TransformerError.
 */
#include "models/shared/transformer_windows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <ATen/ops/arange.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/full.h>
#include <ATen/ops/zeros.h>

#include "core/errors.h"
#include "models/shared/transformer_asset.h"

namespace corvane {
namespace {

// Only TransformerError is caught; any other exception escapes and fails the test.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const TransformerError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(TransformerWindows, StrideKeepsTwentySubwordsOfOverlapWhenItCan) {
  // {max_length, stride}: L - 20 above 40, L / 2 from 10 to 40.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {512, 492}, {41, 21}, {40, 20}, {16, 8}, {11, 5}, {10, 5}};
  // For example, 512 gives 512 - 20 = 492, 40 gives 40 / 2 = 20, and 11 gives 5 through integer
  // division.
  for (const auto& [length, stride] : cases) EXPECT_EQ(transformer_window_stride(length), stride) << length;
  // Every length below 10 is refused, including zero.
  for (const std::uint64_t length : {9, 5, 0})
    EXPECT_EQ(error_of([&] { transformer_window_stride(length); }),
              "transformer model_max_length is too small for overlapping slices");
}

// A window function whose row i holds (global subword index, window start) and whose width may
// change from the second window on.
at::Tensor indexed_rows(std::int64_t start, std::int64_t end, std::int64_t width = 2) {
  // Column 0 holds the global subword index and column 1 the window start, so each stitched row
  // shows which call supplied it.
  at::Tensor rows = at::zeros({end - start, width}, at::kFloat);
  rows.select(1, 0).copy_(at::arange(start, end, at::kFloat));
  rows.select(1, 1).fill_(static_cast<float>(start));
  return rows;
}

TEST(TransformerWindows, StitchedRowsComeFromTheFirstWindowHoldingThem) {
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  // With 40 subwords and a limit of 16 the stride is 8, so windows start at 0, 8, 16 and 24, each
  // spanning 16 subwords.
  const at::Tensor rows = stitch_transformer_windows(40, 16, [&](std::int64_t start, std::int64_t end) {
    calls.emplace_back(start, end);
    return indexed_rows(start, end);
  });
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected_calls = {{0, 16}, {8, 24}, {16, 32}, {24, 40}};
  EXPECT_EQ(calls, expected_calls);
  ASSERT_EQ(rows.sizes(), (at::IntArrayRef{40, 2}));
  for (std::int64_t i = 0; i < 40; ++i) {
    EXPECT_EQ(rows[i][0].item<float>(), static_cast<float>(i));
    // Rows 0 to 15 come from window 0; after that, row 16 comes from window 8, row 24 from window
    // 16 and row 39 from window 24, the first window containing each.
    EXPECT_EQ(rows[i][1].item<float>(), static_cast<float>(i < 16 ? 0 : (i - 16) / 8 * 8 + 8));
  }
}

TEST(TransformerWindows, MalformedWindowsAreRefused) {
  EXPECT_EQ(error_of([] {
              stitch_transformer_windows(40, 16, [](std::int64_t start, std::int64_t end) {
                // Only the window starting at 16 returns a different width.
                return indexed_rows(start, end, start == 16 ? 3 : 2);
              });
            }),
            "AOTInductor transformer hidden size changed across slices");
  // A window with fewer rows than the overlap, or more rows than its ids, never fills the
  // sequence exactly and never writes past it.
  EXPECT_EQ(error_of([] {
              stitch_transformer_windows(40, 16, [](std::int64_t start, std::int64_t end) {
                // Later windows return 4 rows, fewer than the 8 subwords of overlap with the
                // window before.
                return indexed_rows(start, start == 0 ? end : start + 4);
              });
            }),
            "AOTInductor transformer overlap exceeds final slice");
  EXPECT_EQ(error_of([] {
              stitch_transformer_windows(40, 16, [](std::int64_t start, std::int64_t end) {
                // Each window returns 30 rows more than it was asked for.
                return indexed_rows(start, end + 30);
              });
            }),
            "AOTInductor transformer slices did not reconstruct the subword sequence");
}

TEST(TransformerWindows, PackageOutputMustBeOneFloatTensorOfTheInputLength) {
  const auto floats = at::TensorOptions().dtype(at::kFloat);
  const std::string shape = "AOTInductor transformer output must have shape [1, subwords, hidden]";
  // The cases cover no tensor, two tensors, doubles, an undefined tensor, a missing batch
  // dimension, a batch of 2, 2 subwords instead of 3, and a hidden size of 0.
  const std::vector<std::pair<std::vector<at::Tensor>, std::string>> cases = {
      {{}, "AOTInductor transformer must return exactly one tensor"},
      {{at::zeros({1, 3, 4}, floats), at::zeros({1, 3, 4}, floats)},
       "AOTInductor transformer must return exactly one tensor"},
      {{at::zeros({1, 3, 4}, at::kDouble)}, "AOTInductor transformer output must be float32"},
      {{at::Tensor()}, "AOTInductor transformer output must be float32"},
      {{at::zeros({3, 4}, floats)}, shape},
      {{at::zeros({2, 3, 4}, floats)}, shape},
      {{at::zeros({1, 2, 4}, floats)}, shape},
      {{at::zeros({1, 3, 0}, floats)}, shape},
  };
  for (const auto& [outputs, message] : cases)
    EXPECT_EQ(error_of([&] { transformer_output_rows(outputs, 3); }), message);
  // A non-contiguous [1, 3, 4] view comes back as a contiguous [3, 4] matrix.
  const at::Tensor strided = at::arange(12, floats).view({1, 4, 3}).transpose(1, 2);
  const at::Tensor rows = transformer_output_rows({strided}, 3);
  EXPECT_EQ(rows.sizes(), (at::IntArrayRef{3, 4}));
  EXPECT_TRUE(rows.is_contiguous());
  EXPECT_EQ(rows[2][1].item<float>(), 5.0f);
}

TEST(TransformerAsset, Base64CharacterMap) {
  // Standard base64 using + and / with = padding, where each group of 4 characters yields up to 3
  // bytes.
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> decoded = {
      {"", {}},
      {"TWFu", {'M', 'a', 'n'}},
      {"TWE=", {'M', 'a'}},
      {"TQ==", {'M'}},
      {"+/+/", {0xFB, 0xFF, 0xBF}},
      {"AAAAAQ==", {0, 0, 0, 1}},
  };
  for (const auto& [text, bytes] : decoded) EXPECT_EQ(decode_base64_charsmap(text), bytes) << text;
  // Lengths that are not a multiple of 4 are refused before any character is checked.
  for (const std::string text : {"A", "AAAAA", "TWF"})
    EXPECT_EQ(error_of([&] { decode_base64_charsmap(text); }), "invalid base64 tokenizer charsmap length") << text;
  // These have padding in the middle, a character outside the alphabet, a newline, or a space.
  for (const std::string text : {"TW=u", "T=Fu", "TWF-", "TWF\n", "AAAA A=="})
    EXPECT_EQ(error_of([&] { decode_base64_charsmap(text); }), "invalid base64 tokenizer charsmap") << text;
}

}  // namespace
}  // namespace corvane
