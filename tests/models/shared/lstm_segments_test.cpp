// libtorch's dense LSTM run in segments of steps: the plans cover every row's steps with the
// rows still running, the outputs match the packed LSTM, a row of a batch equals the row run
// alone bit for bit, mapped weights are only read, and lengths that do not fit are refused.
#include <numeric>
#include <stdexcept>
#include <vector>

#include <ATen/ops/zeros.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include "lstm_reference.h"
#include "models/shared/lstm_segments.h"

namespace corvane {
namespace {

using namespace lstm_reference;

struct PlanCase {
  const char* name;
  std::vector<std::int64_t> lengths;
  std::int64_t min_rows;
  std::int64_t segment_cost;
  std::vector<LstmSegment> expected;  // empty: only the invariants are checked
};

TEST(LstmSegments, PlansCoverEveryStepWithTheRowsStillRunning) {
  const std::vector<PlanCase> cases = {
      {"one row", {7}, 8, 64, {{0, 7, 1}}},
      {"equal lengths", {5, 5, 5}, 1, 0, {{0, 5, 3}}},
      // Free segments and no floor: one per distinct length, as a packed sequence runs.
      {"packed when segments are free", {9, 6, 6, 2}, 1, 0, {{0, 2, 4}, {2, 6, 3}, {6, 9, 1}}},
      // Dear segments: one padded run.
      {"padded when segments are dear", {9, 6, 6, 2}, 1, 1000, {{0, 9, 4}}},
      // Two long rows and many short ones: the short ones stop early, the long ones go on.
      {"long tail", {200, 190, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40}, 1, 64,
       {{0, 40, 12}, {40, 200, 2}}},
      // Below the floor a step costs the same whatever its rows: padding them is free.
      {"below the floor", {100, 60, 30, 10}, 8, 1, {{0, 100, 4}}},
      {"wide spread", {250, 231, 200, 180, 150, 149, 120, 90, 77, 60, 41, 40}, 8, 64, {}},
      {"no rows", {}, 8, 64, {}},
  };
  for (const PlanCase& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<LstmSegment> plan =
        plan_lstm_segments(test.lengths, test.min_rows, test.segment_cost);
    if (!test.expected.empty()) EXPECT_EQ(plan, test.expected);
    if (test.lengths.empty()) {
      EXPECT_TRUE(plan.empty());
      continue;
    }
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan.front().first, 0);
    EXPECT_EQ(plan.back().end, test.lengths.front());
    for (std::size_t k = 0; k < plan.size(); ++k) {
      EXPECT_LT(plan[k].first, plan[k].end);
      if (k > 0) EXPECT_EQ(plan[k].first, plan[k - 1].end);
      std::int64_t running = 0;
      for (const std::int64_t length : test.lengths) running += length > plan[k].first;
      EXPECT_EQ(plan[k].rows, running) << "segment " << k;
    }
  }
}

// The steps past a row's length are exactly zero; the rest match the packed LSTM.
void expect_matches_packed(const at::Tensor& actual, const at::Tensor& input,
                           const std::vector<std::int64_t>& lengths,
                           const std::vector<at::Tensor>& params, const LstmShape& shape,
                           const at::Tensor& h0, const at::Tensor& c0) {
  const auto rows = static_cast<std::int64_t>(lengths.size());
  const LstmRun expected = packed_reference(
      input, lengths, params, shape, h0.expand({shape.layers, rows, shape.hidden_size}).contiguous(),
      c0.expand({shape.layers, rows, shape.hidden_size}).contiguous());
  ASSERT_EQ(actual.sizes(), expected.output.sizes());
  EXPECT_LT(largest_difference(actual, expected.output), 1e-5);
  for (std::int64_t r = 0; r < rows; ++r)
    EXPECT_EQ(actual[r].slice(0, lengths[r]).abs().sum().item<double>(), 0.0) << "row " << r;
}

struct RunCase {
  const char* name;
  LstmShape shape;
  std::vector<std::int64_t> lengths;  // longest first
  std::int64_t steps;
  float weight_scale;  // hidden 1024 at the weights' usual 0.6 would amplify float noise
};

// The case's parameters, scaled.
std::vector<at::Tensor> case_params(const RunCase& test, unsigned seed) {
  std::vector<at::Tensor> params = random_params(test.shape, seed);
  for (at::Tensor& param : params) param = param * test.weight_scale;
  return params;
}

const std::vector<RunCase>& run_cases() {
  static const std::vector<RunCase> cases = {
      {"one row", {5, 8, 1, 1}, {6}, 9, 1.0f},
      {"many segments", {7, 13, 1, 1}, {90, 88, 70, 41, 40, 12, 12, 3, 1}, 96, 1.0f},
      {"two layers", {6, 10, 2, 1}, {80, 79, 30, 29, 28, 27, 2}, 80, 1.0f},
      {"character model width", {100, 1024, 1, 1}, {60, 35, 34, 9}, 60, 0.05f},
  };
  return cases;
}

TEST(LstmSegments, MatchesLibtorchPackedSequencesFromSharedStates) {
  c10::InferenceMode guard;
  unsigned seed = 7;
  for (const RunCase& test : run_cases()) {
    SCOPED_TRACE(test.name);
    const LstmShape& shape = test.shape;
    const std::vector<at::Tensor> params = case_params(test, seed += 100);
    const auto rows = static_cast<std::int64_t>(test.lengths.size());
    const at::Tensor input = random_tensor({rows, test.steps, shape.input_size}, 2.0f, ++seed);
    const at::Tensor h0 = random_tensor({shape.layers, 1, shape.hidden_size}, 1.0f, ++seed);
    const at::Tensor c0 = random_tensor({shape.layers, 1, shape.hidden_size}, 1.0f, ++seed);
    const at::Tensor actual =
        run_lstm_segments(params, shape.layers, input, test.lengths, h0, c0);
    expect_matches_packed(actual, input, test.lengths, params, shape, h0, c0);
  }
}

// What lets a language model's sentence come out the same whatever it is batched with: one
// layer, its input narrower than its hidden state, as the language models are.
TEST(LstmSegments, RowsOfABatchEqualRowsAlone) {
  c10::InferenceMode guard;
  unsigned seed = 50;
  for (const RunCase& test : run_cases()) {
    const LstmShape& shape = test.shape;
    if (shape.layers != 1 || shape.input_size >= shape.hidden_size) continue;
    SCOPED_TRACE(test.name);
    const std::vector<at::Tensor> params = case_params(test, seed += 100);
    const auto rows = static_cast<std::int64_t>(test.lengths.size());
    const at::Tensor input = random_tensor({rows, test.steps, shape.input_size}, 2.0f, ++seed);
    const at::Tensor h0 = random_tensor({shape.layers, 1, shape.hidden_size}, 1.0f, ++seed);
    const at::Tensor batch = run_lstm_segments(params, shape.layers, input, test.lengths, h0, h0);
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::int64_t length = test.lengths[static_cast<std::size_t>(r)];
      const std::vector<std::int64_t> alone_length = {length};
      const at::Tensor alone = run_lstm_segments(
          params, shape.layers, input.narrow(0, r, 1).narrow(1, 0, length), alone_length, h0, h0);
      EXPECT_TRUE(alone[0].equal(batch[r].narrow(0, 0, length))) << "row " << r;
    }
  }
}

TEST(LstmSegments, ReadsWeightsWithoutWritingThem) {
  c10::InferenceMode guard;
  const LstmShape shape{6, 10, 2, 1};
  const std::vector<at::Tensor> params = random_params(shape, 21);
  const ReadOnlyParams read_only(params);
  const std::vector<at::Tensor>& mapped = read_only.tensors();
  const std::vector<std::int64_t> lengths = {9, 4, 1};
  const at::Tensor input = random_tensor({3, 9, shape.input_size}, 2.0f, 22);
  const at::Tensor h0 = at::zeros({2, 1, 10});
  const at::Tensor actual = run_lstm_segments(mapped, shape.layers, input, lengths, h0, h0);
  expect_matches_packed(actual, input, lengths, params, shape, h0, h0);
}

TEST(LstmSegments, RefusesLengthsThatDoNotFit) {
  c10::InferenceMode guard;
  const LstmShape shape{3, 4, 1, 1};
  const std::vector<at::Tensor> params = random_params(shape, 3);
  const at::Tensor input = random_tensor({3, 5, 3}, 1.0f, 4);
  const at::Tensor h0 = at::zeros({1, 1, 4});
  const std::vector<std::vector<std::int64_t>> refused = {
      {5, 6, 2},  // not longest first
      {6, 5, 2},  // longer than the steps
      {5, 2, 0},  // empty row
      {5, 2},     // one length short
  };
  for (const auto& lengths : refused)
    EXPECT_THROW(run_lstm_segments(params, 1, input, lengths, h0, h0), std::invalid_argument)
        << lengths.size() << " lengths, first " << lengths[0];
}

}  // namespace
}  // namespace corvane
