// The shared LSTM kernel, through the stack that model code holds, against libtorch's LSTM over
// packed sequences on the same weights: stacks of one to three layers, one or two directions,
// zero, shared and per-row initial states, rows of any length in any order; a row of a batch
// equals the row run alone, bit for bit, and so do the results of every way of sharing the work
// among threads, of every scratch budget and of every instruction set; the picked outputs equal
// the full ones, and inputs given by id equal their embedding rows; parameters and inputs that
// do not fit are refused.
#include <algorithm>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/remainder.h>
#include <ATen/ops/zeros.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include "models/shared/lstm_stack.h"
#include "lstm_reference.h"

namespace corvane {
namespace {

using namespace lstm_reference;

LstmStack build(const std::vector<at::Tensor>& params, const LstmShape& shape) {
  return LstmStack(params, shape, reject_with<std::runtime_error>("unexpected LSTM shape"));
}

// Two runs with the same outputs and final states, bit for bit.
void expect_same_bits(const LstmRun& expected, const LstmRun& actual) {
  EXPECT_TRUE(at::equal(expected.output, actual.output));
  EXPECT_TRUE(at::equal(expected.h, actual.h));
  EXPECT_TRUE(at::equal(expected.c, actual.c));
}

enum class Start { kZero, kShared, kPerRow };

struct Case {
  const char* name;
  LstmShape shape;
  std::vector<std::int64_t> lengths;
  std::int64_t steps;
  Start start;
  at::ScalarType dtype;  // of the parameters handed to the stack
};

TEST(LstmKernel, MatchesLibtorchPackedSequences) {
  c10::InferenceMode guard;
  const std::vector<Case> cases = {
      {"bidirectional, zero states", {3, 5, 1, 2}, {9, 9, 6, 1, 1}, 11, Start::kZero, at::kFloat},
      {"forward only, unsorted", {7, 13, 1, 1}, {2, 9, 4, 9, 7}, 9, Start::kZero, at::kFloat},
      {"two layers, shared states", {10, 16, 2, 2}, {5, 12, 1, 8}, 12, Start::kShared, at::kFloat},
      {"three layers, per-row states", {6, 9, 3, 2}, {4, 7, 7, 2, 5, 3}, 8, Start::kPerRow,
       at::kFloat},
      {"one direction, two layers", {20, 24, 2, 1}, {3, 15, 8}, 16, Start::kPerRow, at::kFloat},
      {"input size 1, hidden 1", {1, 1, 2, 2}, {6, 3, 6}, 6, Start::kShared, at::kFloat},
      {"zero-length rows", {4, 11, 2, 2}, {0, 5, 0, 3}, 5, Start::kPerRow, at::kFloat},
      {"every row empty", {4, 6, 1, 2}, {0, 0}, 3, Start::kShared, at::kFloat},
      {"empty batch", {4, 6, 2, 2}, {}, 4, Start::kZero, at::kFloat},
      {"eight-unit multiples", {49, 64, 1, 2}, {17, 1, 12, 17, 9, 4, 16, 2}, 17, Start::kZero,
       at::kFloat},
      {"double parameters", {5, 12, 2, 2}, {6, 2, 4}, 7, Start::kShared, at::kDouble},
      {"half parameters", {5, 12, 1, 1}, {6, 2, 4}, 6, Start::kPerRow, at::kHalf},
  };
  unsigned seed = 1;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const LstmShape& shape = test.shape;
    const auto rows = static_cast<std::int64_t>(test.lengths.size());
    std::vector<at::Tensor> stored = random_params(shape, seed += 100);
    for (at::Tensor& param : stored) param = param.to(test.dtype);
    // The reference runs on the values the stack sees after its conversion to float32.
    std::vector<at::Tensor> params;
    for (const at::Tensor& param : stored) params.push_back(param.to(at::kFloat));
    const LstmStack stack = build(stored, shape);

    const at::Tensor input = random_tensor({rows, test.steps, shape.input_size}, 2.0f, ++seed);
    const std::int64_t state_rows = test.start == Start::kPerRow ? rows : 1;
    at::Tensor h0 = random_tensor({shape.state_count(), state_rows, shape.hidden_size}, 1.0f, ++seed);
    at::Tensor c0 = random_tensor({shape.state_count(), state_rows, shape.hidden_size}, 1.0f, ++seed);
    if (test.start == Start::kZero) h0 = c0 = at::Tensor();

    const LstmRun actual = stack.run(input, test.lengths, h0, c0);
    const auto full = [&](const at::Tensor& state) {
      return state.defined()
                 ? state.expand({shape.state_count(), rows, shape.hidden_size}).contiguous()
                 : at::zeros({shape.state_count(), rows, shape.hidden_size});
    };
    const LstmRun expected =
        packed_reference(input, test.lengths, params, shape, full(h0), full(c0));
    ASSERT_EQ(actual.output.sizes(), expected.output.sizes());
    ASSERT_EQ(actual.h.sizes(), expected.h.sizes());
    EXPECT_LT(largest_difference(actual.output, expected.output), 1e-5);
    EXPECT_LT(largest_difference(actual.h, expected.h), 1e-5);
    EXPECT_LT(largest_difference(actual.c, expected.c), 1e-5);
    // Past its length a row is exactly zero, not merely small.
    for (std::int64_t r = 0; r < rows; ++r)
      EXPECT_EQ(largest_difference(actual.output[r].slice(0, test.lengths[r]),
                                   at::zeros({test.steps - test.lengths[r], shape.output_width()})),
                0.0)
          << "row " << r;
  }
}

// Batches from one to thirteen rows pass through every blocking of the products and the
// remainders of a block as rows finish, with lengths out of order and per-row initial states;
// a row's values must not change by a single bit.
TEST(LstmKernel, RowsOfABatchEqualRowsAlone) {
  c10::InferenceMode guard;
  for (const LstmShape& shape : {LstmShape{41, 12, 1, 2}, LstmShape{9, 20, 2, 2},
                                 LstmShape{9, 35, 2, 1}}) {
    SCOPED_TRACE(shape.hidden_size);
    const LstmStack stack = build(random_params(shape, 7), shape);
    const std::vector<std::int64_t> lengths = {3, 14, 12, 14, 1, 11, 9, 0, 8, 6, 13, 1, 9};
    const std::int64_t steps = 14;
    const auto rows = static_cast<std::int64_t>(lengths.size());
    const at::Tensor input = random_tensor({rows, steps, shape.input_size}, 2.0f, 11);
    const at::Tensor h0 = random_tensor({shape.state_count(), rows, shape.hidden_size}, 1.0f, 12);
    const at::Tensor c0 = random_tensor({shape.state_count(), rows, shape.hidden_size}, 1.0f, 13);
    for (std::int64_t count = 1; count <= rows; ++count) {
      const auto batch_lengths = std::span(lengths).first(static_cast<std::size_t>(count));
      const LstmRun batch = stack.run(input.slice(0, 0, count), batch_lengths,
                                      h0.slice(1, 0, count), c0.slice(1, 0, count));
      for (std::int64_t r = 0; r < count; ++r) {
        const LstmRun alone =
            stack.run(input.slice(0, r, r + 1), std::span(lengths).subspan(r, 1),
                      h0.slice(1, r, r + 1), c0.slice(1, r, r + 1));
        EXPECT_TRUE(at::equal(alone.output[0], batch.output[r])) << count << " rows, row " << r;
        EXPECT_TRUE(at::equal(alone.h.select(1, 0), batch.h.select(1, r)))
            << count << " rows, row " << r;
        EXPECT_TRUE(at::equal(alone.c.select(1, 0), batch.c.select(1, r)))
            << count << " rows, row " << r;
      }
    }
  }
}

// A batch long enough to project its inputs in chunks of steps (the default budget holds about
// 1000 positions of 4 x 64 gates: some 42 steps of 24 rows, 1000 of one), rows ending before,
// within and after a chunk, against each row alone: the same bits.
TEST(LstmKernel, RowsAcrossChunksEqualRowsAlone) {
  c10::InferenceMode guard;
  const LstmShape shape{3, 64, 1, 2};
  const LstmStack stack = build(random_params(shape, 61), shape);
  std::vector<std::int64_t> lengths;
  for (std::int64_t r = 0; r < 24; ++r) lengths.push_back(r % 3 == 0 ? 900 : 500 + 37 * r);
  const std::int64_t steps = 1351;
  const auto rows = static_cast<std::int64_t>(lengths.size());
  const at::Tensor input = random_tensor({rows, steps, shape.input_size}, 2.0f, 62);
  const LstmRun batch = stack.run(input, lengths);
  for (std::int64_t r = 0; r < rows; ++r) {
    const LstmRun alone = stack.run(input.slice(0, r, r + 1), std::span(lengths).subspan(r, 1));
    EXPECT_TRUE(at::equal(alone.output[0], batch.output[r])) << "row " << r;
    EXPECT_TRUE(at::equal(alone.h.select(1, 0), batch.h.select(1, r))) << "row " << r;
    EXPECT_TRUE(at::equal(alone.c.select(1, 0), batch.c.select(1, r))) << "row " << r;
  }
}

// Streams of rows many times the slots (lengths of 0 to 37 steps, the 0 and 1 step rows among
// the longest and the shortest, in no order), with per-row initial states, through slots that
// take the next row as theirs ends: every row's outputs and final states are those of the row
// run alone, bit for bit, with one slot or many, one group of slots or several taking rows from
// one queue on one thread or four, with input projections planned one step or many steps
// ahead (a small budget or the default one), in one direction or both (the slots of a group
// finish one direction's rows before they take the other's), through one layer or two, from
// float inputs or from ids (read from the kernel's table of projections).
TEST(LstmKernel, StreamedRowsEqualRowsAlone) {
  c10::InferenceMode guard;
  const int threads = at::get_num_threads();
  struct Stream {
    const char* name;
    LstmShape shape;
    bool ids;
    LstmThreading threading;
    std::int64_t groups;
    std::int64_t slots;
    std::int64_t scratch_bytes;
    int threads;
  };
  const std::int64_t budget = LstmRunOptions{}.scratch_bytes;
  const std::vector<Stream> streams = {
      {"one slot", {5, 24, 1, 2}, false, LstmThreading::kCallingThread, 1, 1, budget, 1},
      {"three slots, one step ahead", {5, 24, 1, 2}, false, LstmThreading::kCallingThread, 1, 3,
       1, 1},
      {"seven slots, many steps ahead", {5, 24, 1, 2}, false, LstmThreading::kCallingThread, 1, 7,
       budget, 1},
      {"two layers, five slots", {6, 17, 2, 2}, false, LstmThreading::kCallingThread, 1, 5,
       budget, 1},
      {"forward by id, six slots", {7, 40, 1, 1}, true, LstmThreading::kCallingThread, 1, 6, 1,
       1},
      {"three groups of four slots, four threads", {5, 24, 1, 2}, false,
       LstmThreading::kRowGroups, 3, 4, budget, 4},
      {"four groups of five slots, two layers", {6, 17, 2, 2}, false, LstmThreading::kRowGroups,
       4, 5, 1, 4},
      {"two groups by id, one thread", {7, 40, 1, 1}, true, LstmThreading::kRowGroups, 2, 9,
       budget, 1},
      {"five groups by id, four threads", {7, 40, 1, 1}, true, LstmThreading::kRowGroups, 5, 3,
       budget, 4},
      {"chosen slots, four threads", {7, 40, 1, 2}, false, LstmThreading::kRowGroups, 0, 0,
       budget, 4},
  };
  std::vector<std::int64_t> lengths;
  for (std::int64_t r = 0; r < 61; ++r) lengths.push_back((r * 23 + 5) % 38);
  lengths[3] = 37;
  lengths[40] = 1;
  const auto rows = static_cast<std::int64_t>(lengths.size());
  const std::int64_t steps = 37;
  ASSERT_GE(std::count(lengths.begin(), lengths.end(), 0), 1);
  ASSERT_GE(std::count(lengths.begin(), lengths.end(), 1), 2);
  constexpr std::int64_t kVocabulary = 23;
  for (const Stream& stream : streams) {
    SCOPED_TRACE(stream.name);
    const LstmShape& shape = stream.shape;
    const at::Tensor embedding = random_tensor({kVocabulary, shape.input_size}, 2.0f, 101);
    const LstmStack stack(random_params(shape, 102), shape,
                          reject_with<std::runtime_error>("unexpected shape"), embedding);
    const at::Tensor ids = at::remainder(at::arange(rows * steps, at::kLong) * 7, kVocabulary)
                               .reshape({rows, steps});
    const at::Tensor input = stream.ids
                                 ? embedding.index_select(0, ids.reshape(-1))
                                       .reshape({rows, steps, shape.input_size})
                                 : random_tensor({rows, steps, shape.input_size}, 2.0f, 103);
    const at::Tensor h0 = random_tensor({shape.state_count(), rows, shape.hidden_size}, 1.0f, 104);
    const at::Tensor c0 = random_tensor({shape.state_count(), rows, shape.hidden_size}, 1.0f, 105);
    // Every position of every row, for the run by id (which writes picked positions only).
    std::vector<LstmPick> every;
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t p = 0; p < lengths[r]; ++p) every.push_back({r, p});
    const LstmRunOptions options{.scratch_bytes = stream.scratch_bytes,
                                 .threading = stream.threading,
                                 .row_groups = stream.groups,
                                 .slots = stream.slots};
    at::set_num_threads(stream.threads);
    const LstmRun streamed = stream.ids ? stack.run_picked_ids(ids, lengths, every, h0, c0, options)
                                        : stack.run(input, lengths, h0, c0, options);
    at::set_num_threads(1);
    std::int64_t pick = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
      const auto length = std::span(lengths).subspan(r, 1);
      const LstmRun alone = stack.run(input.slice(0, r, r + 1), length, h0.slice(1, r, r + 1),
                                      c0.slice(1, r, r + 1),
                                      {.threading = LstmThreading::kCallingThread});
      const at::Tensor outputs =
          stream.ids ? streamed.output.slice(0, pick, pick + lengths[r])
                     : streamed.output[r].slice(0, 0, lengths[r]);
      pick += lengths[r];
      EXPECT_TRUE(at::equal(alone.output[0].slice(0, 0, lengths[r]), outputs)) << "row " << r;
      EXPECT_TRUE(at::equal(alone.h.select(1, 0), streamed.h.select(1, r))) << "row " << r;
      EXPECT_TRUE(at::equal(alone.c.select(1, 0), streamed.c.select(1, r))) << "row " << r;
    }
    if (!stream.ids)
      for (std::int64_t r = 0; r < rows; ++r)
        EXPECT_EQ(largest_difference(streamed.output[r].slice(0, lengths[r]),
                                     at::zeros({steps - lengths[r], shape.output_width()})),
                  0.0)
            << "row " << r;
  }
  at::set_num_threads(threads);
}

// Many rows go to the intra-op threads in groups of whole rows, a few rows with big steps share
// each step among them in pieces: every value must be what the calling thread alone computes.
TEST(LstmKernel, SameResultsOnOneThreadAndSeveral) {
  c10::InferenceMode guard;
  const int threads = at::get_num_threads();
  struct Batch {
    const char* name;
    LstmShape shape;
    std::vector<std::int64_t> lengths;
  };
  std::vector<std::int64_t> many(70);
  for (std::int64_t r = 0; r < 70; ++r) many[r] = 1 + (r * 7) % 5;
  const Batch batches[] = {{"many rows", {30, 256, 1, 2}, many},
                           {"few rows, big steps", {40, 512, 1, 1}, {9, 4}}};
  for (const Batch& batch : batches) {
    SCOPED_TRACE(batch.name);
    const LstmStack stack = build(random_params(batch.shape, 51), batch.shape);
    const auto rows = static_cast<std::int64_t>(batch.lengths.size());
    const std::int64_t steps = *std::max_element(batch.lengths.begin(), batch.lengths.end());
    const at::Tensor input = random_tensor({rows, steps, batch.shape.input_size}, 2.0f, 52);
    at::set_num_threads(1);
    const LstmRun alone = stack.run(input, batch.lengths);
    at::set_num_threads(4);
    const LstmRun shared = stack.run(input, batch.lengths);
    at::set_num_threads(threads);
    expect_same_bits(alone, shared);
  }
}

// Every way of sharing the work, every scratch budget (down to less than one step of the
// rows' projections, so that every step projects on its own) and every instruction set the
// processor runs, against the calling thread with the default budget and the widest set: the
// same bits, outputs and final states alike. Shapes with a partial group of units (hidden 35),
// two layers reading both directions and three forward layers.
TEST(LstmKernel, EveryWayOfRunningGivesTheSameBits) {
  c10::InferenceMode guard;
  const int threads = at::get_num_threads();
  struct Way {
    const char* name;
    LstmThreading threading;
    std::int64_t row_groups;
    std::int64_t scratch_bytes;
    ProductIsa isa;
    int threads;
  };
  // AVX-512 where the processor runs it; the AVX2 and baseline ways are run explicitly.
  const ProductIsa widest = widest_product_isa();
  const std::int64_t budget = LstmRunOptions{}.scratch_bytes;
  const std::vector<Way> ways = {
      {"budget below one step", LstmThreading::kCallingThread, 0, 1, widest, 1},
      {"budget of a few steps", LstmThreading::kCallingThread, 0, 30000, widest, 1},
      {"two groups, one thread", LstmThreading::kRowGroups, 2, budget, widest, 1},
      {"five groups, four threads", LstmThreading::kRowGroups, 5, budget, widest, 4},
      {"a group per row, small budget", LstmThreading::kRowGroups, 13, 1, widest, 4},
      {"step pieces, one thread", LstmThreading::kStepPieces, 0, budget, widest, 1},
      {"step pieces, four threads", LstmThreading::kStepPieces, 0, budget, widest, 4},
      {"step pieces, small budget", LstmThreading::kStepPieces, 0, 1, widest, 3},
      {"chosen, four threads", LstmThreading::kAuto, 0, budget, widest, 4},
      {"AVX2", LstmThreading::kCallingThread, 0, budget, ProductIsa::kAvx2, 1},
      {"AVX2, step pieces", LstmThreading::kStepPieces, 0, 1, ProductIsa::kAvx2, 4},
      {"baseline", LstmThreading::kCallingThread, 0, budget, ProductIsa::kBaseline, 1},
      {"baseline, row groups", LstmThreading::kRowGroups, 3, budget, ProductIsa::kBaseline, 2},
  };
  const std::vector<std::int64_t> lengths = {3, 14, 12, 14, 1, 11, 9, 0, 8, 6, 13, 1, 9};
  const auto rows = static_cast<std::int64_t>(lengths.size());
  for (const LstmShape& shape : {LstmShape{41, 35, 1, 2}, LstmShape{9, 20, 2, 2},
                                 LstmShape{9, 70, 3, 1}}) {
    SCOPED_TRACE(shape.hidden_size);
    const LstmStack stack = build(random_params(shape, 81), shape);
    const at::Tensor input = random_tensor({rows, 14, shape.input_size}, 2.0f, 82);
    const at::Tensor h0 = random_tensor({shape.state_count(), rows, shape.hidden_size}, 1.0f, 83);
    const at::Tensor c0 = random_tensor({shape.state_count(), rows, shape.hidden_size}, 1.0f, 84);
    at::set_num_threads(1);
    const LstmRun expected = stack.run(input, lengths, h0, c0,
                                       {.threading = LstmThreading::kCallingThread});
    int compared = 0;
    for (const Way& way : ways) {
      if (!product_isa_supported(way.isa)) continue;
      SCOPED_TRACE(way.name);
      at::set_num_threads(way.threads);
      const LstmRun actual = stack.run(input, lengths, h0, c0,
                                       {.scratch_bytes = way.scratch_bytes,
                                        .threading = way.threading,
                                        .row_groups = way.row_groups,
                                        .isa = way.isa});
      expect_same_bits(expected, actual);
      ++compared;
    }
    at::set_num_threads(threads);
    EXPECT_GE(compared, 11);
  }
}

// Picked outputs are the full output's rows at the picked positions, bit for bit, in the order
// of the picks (unsorted, repeated, rows without any), with the same final states, however the
// work is shared; picks outside their rows are refused.
TEST(LstmKernel, PickedOutputsEqualTheFullOutput) {
  c10::InferenceMode guard;
  const int threads = at::get_num_threads();
  const std::vector<std::int64_t> lengths = {5, 9, 0, 7, 9, 2};
  const auto rows = static_cast<std::int64_t>(lengths.size());
  const std::vector<LstmPick> picks = {{1, 8}, {0, 0}, {1, 3}, {4, 4}, {1, 3}, {3, 6},
                                       {0, 4}, {5, 1}, {4, 0}, {1, 0}, {3, 2}};
  for (const LstmShape& shape : {LstmShape{6, 17, 1, 1}, LstmShape{6, 24, 2, 2}}) {
    SCOPED_TRACE(shape.output_width());
    const LstmStack stack = build(random_params(shape, 91), shape);
    const at::Tensor input = random_tensor({rows, 9, shape.input_size}, 2.0f, 92);
    const at::Tensor h0 = random_tensor({shape.state_count(), 1, shape.hidden_size}, 1.0f, 93);
    const at::Tensor c0 = random_tensor({shape.state_count(), 1, shape.hidden_size}, 1.0f, 94);
    const LstmRun full = stack.run(input, lengths, h0, c0);
    for (const LstmThreading threading : {LstmThreading::kCallingThread,
                                          LstmThreading::kRowGroups,
                                          LstmThreading::kStepPieces}) {
      at::set_num_threads(threading == LstmThreading::kCallingThread ? 1 : 4);
      const LstmRun picked =
          stack.run_picked(input, lengths, picks, h0, c0, {.threading = threading});
      at::set_num_threads(threads);
      ASSERT_EQ(picked.output.sizes(),
                at::IntArrayRef({static_cast<std::int64_t>(picks.size()), shape.output_width()}));
      for (std::size_t k = 0; k < picks.size(); ++k)
        EXPECT_TRUE(at::equal(picked.output[static_cast<std::int64_t>(k)],
                              full.output[picks[k].row][picks[k].position]))
            << "pick " << k;
      EXPECT_TRUE(at::equal(picked.h, full.h));
      EXPECT_TRUE(at::equal(picked.c, full.c));
    }
    for (const LstmPick bad : {LstmPick{6, 0}, LstmPick{-1, 0}, LstmPick{2, 0}, LstmPick{5, 2},
                               LstmPick{0, -1}})
      EXPECT_THROW(stack.run_picked(input, lengths, std::span(&bad, 1), h0, c0),
                   std::invalid_argument)
          << bad.row << ", " << bad.position;
  }
}

// Inputs given by id are their embedding rows, bit for bit, whether the kernel keeps a table of
// the first layer's projections (a small vocabulary) or projects the rows as it goes (one too
// large for the table), however the work is shared; positions past a row's length are never
// read; ids that name no row are refused.
TEST(LstmKernel, InputsByIdEqualTheirEmbeddingRows) {
  c10::InferenceMode guard;
  const int threads = at::get_num_threads();
  struct Vocabulary {
    const char* name;
    LstmShape shape;
    std::int64_t rows;
  };
  const Vocabulary vocabularies[] = {{"forward, table", {7, 20, 1, 1}, 30},
                                     {"two layers both ways, table", {7, 20, 2, 2}, 30},
                                     {"no table", {5, 64, 1, 2}, 5000}};
  const std::vector<std::int64_t> lengths = {6, 11, 0, 9, 11, 3, 1};
  const auto rows = static_cast<std::int64_t>(lengths.size());
  const std::int64_t steps = 12;
  for (const Vocabulary& vocabulary : vocabularies) {
    SCOPED_TRACE(vocabulary.name);
    const LstmShape& shape = vocabulary.shape;
    const std::vector<at::Tensor> params = random_params(shape, 71);
    const at::Tensor embedding = random_tensor({vocabulary.rows, shape.input_size}, 2.0f, 72);
    const LstmStack stack(params, shape, reject_with<std::runtime_error>("unexpected shape"),
                          embedding);
    std::vector<std::int64_t> ids(static_cast<std::size_t>(rows * steps), -7);
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t p = 0; p < lengths[r]; ++p)
        ids[r * steps + p] = (r * 131 + p * 17) % vocabulary.rows;
    const at::Tensor id_tensor = at::tensor(ids).reshape({rows, steps});
    const at::Tensor input = embedding.index_select(0, id_tensor.clamp_min(0).reshape(-1))
                                 .reshape({rows, steps, shape.input_size});
    std::vector<LstmPick> picks;
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t p = lengths[r] - 1; p >= 0; p -= 2) picks.push_back({r, p});
    const at::Tensor h0 = random_tensor({shape.state_count(), rows, shape.hidden_size}, 1.0f, 73);
    const at::Tensor c0 = random_tensor({shape.state_count(), rows, shape.hidden_size}, 1.0f, 74);
    const LstmRun expected = stack.run_picked(input, lengths, picks, h0, c0);
    for (const LstmThreading threading : {LstmThreading::kCallingThread,
                                          LstmThreading::kRowGroups,
                                          LstmThreading::kStepPieces}) {
      at::set_num_threads(threading == LstmThreading::kCallingThread ? 1 : 4);
      const LstmRun actual =
          stack.run_picked_ids(id_tensor, lengths, picks, h0, c0, {.threading = threading});
      at::set_num_threads(threads);
      expect_same_bits(expected, actual);
    }
    for (const std::int64_t bad : {vocabulary.rows, std::int64_t{-1}}) {
      std::vector<std::int64_t> wrong = ids;
      wrong[1 * steps + 10] = bad;
      EXPECT_THROW(stack.run_picked_ids(at::tensor(wrong).reshape({rows, steps}), lengths, picks),
                   std::invalid_argument)
          << bad;
    }
    EXPECT_THROW(stack.run_picked_ids(input, lengths, picks), std::invalid_argument);
  }
  const LstmShape shape{7, 20, 1, 1};
  const LstmStack without(random_params(shape, 75), shape,
                          reject_with<std::runtime_error>("unexpected shape"));
  const std::int64_t length[] = {1};
  EXPECT_THROW(without.run_picked_ids(at::tensor(std::vector<std::int64_t>{0}).reshape({1, 1}),
                                      length, std::vector<LstmPick>{{0, 0}}),
               std::invalid_argument);
}

// Weights that live in read-only memory, as a mapped bundle's do: building and running the
// stack must only read them (a write faults and ends the test).
TEST(LstmKernel, ReadsWeightsWithoutWritingThem) {
  c10::InferenceMode guard;
  const LstmShape shape{6, 10, 2, 2};
  const std::vector<at::Tensor> params = random_params(shape, 21);
  const ReadOnlyParams read_only(params);
  const std::vector<at::Tensor>& mapped = read_only.tensors();
  const LstmStack stack = build(mapped, shape);
  const at::Tensor input = random_tensor({3, 5, shape.input_size}, 2.0f, 22);
  const std::vector<std::int64_t> lengths = {5, 2, 4};
  const LstmRun actual = stack.run(input, lengths);
  const LstmRun expected = packed_reference(input, lengths, params, shape,
                                            at::zeros({4, 3, 10}), at::zeros({4, 3, 10}));
  EXPECT_LT(largest_difference(actual.output, expected.output), 1e-5);
}

struct ModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Each broken parameter list is refused with the caller's own error, naming the first
// parameter that does not fit (the list's length when the count or the shape is wrong).
TEST(LstmKernel, RefusesParametersThatDoNotFit) {
  c10::InferenceMode guard;
  const LstmShape shape{5, 7, 2, 2};
  struct Broken {
    const char* name;
    LstmShape shape;
    std::size_t index;  // which parameter to replace, or -1 to drop the last one
    at::Tensor replacement;
    std::size_t rejected;
  };
  const std::size_t none = static_cast<std::size_t>(-1);
  const std::vector<Broken> table = {
      {"one parameter short", shape, none, {}, 15},
      {"input width of layer 0", shape, 0, at::zeros({28, 6}), 0},
      {"layer 1 reads both directions", shape, 8, at::zeros({28, 5}), 8},
      {"hidden weight of the reverse direction", shape, 5, at::zeros({28, 8}), 5},
      {"bias of rank 2", shape, 3, at::zeros({1, 28}), 3},
      {"weight of rank 1", shape, 1, at::zeros({28 * 7}), 1},
      {"integer weights", shape, 10, at::zeros({28}, at::kLong), 10},
      {"undefined tensor", shape, 12, at::Tensor(), 12},
      {"hidden size 0", {5, 0, 2, 2}, none, {}, 15},
      {"three directions", {5, 7, 2, 3}, none, {}, 15},
      {"hidden size overflowing", {5, std::int64_t{1} << 62, 2, 2}, none, {}, 15},
  };
  for (const Broken& broken : table) {
    SCOPED_TRACE(broken.name);
    std::vector<at::Tensor> params = random_params(shape, 31);
    if (broken.index == none)
      params.pop_back();
    else
      params[broken.index] = broken.replacement;
    std::size_t rejected = none;
    const auto reject = [&](std::size_t index) {
      rejected = index;
      throw ModelError("model LSTM does not fit");
    };
    EXPECT_THROW(LstmStack(params, broken.shape, reject), ModelError);
    EXPECT_EQ(rejected, broken.rejected);
  }
  // A list that fits is taken, and reject_with carries the caller's message.
  EXPECT_NO_THROW(build(random_params(shape, 31), shape));
  try {
    LstmStack(random_params({5, 7, 1, 1}, 1), shape, reject_with<ModelError>("POS says no"));
    ADD_FAILURE() << "a one-layer list was taken for a two-layer stack";
  } catch (const ModelError& error) {
    EXPECT_STREQ(error.what(), "POS says no");
  }
}

TEST(LstmKernel, RefusesInputsThatDoNotFit) {
  c10::InferenceMode guard;
  const LstmShape shape{4, 6, 2, 2};
  const LstmStack stack = build(random_params(shape, 41), shape);
  const at::Tensor input = at::zeros({2, 5, 4});
  const std::vector<std::int64_t> lengths = {5, 3};
  struct Bad {
    const char* name;
    at::Tensor input;
    std::vector<std::int64_t> lengths;
    at::Tensor h0, c0;
  };
  const std::vector<Bad> table = {
      {"input of rank 2", at::zeros({5, 4}), {5}, {}, {}},
      {"input width", at::zeros({2, 5, 3}), lengths, {}, {}},
      {"integer input", at::zeros({2, 5, 4}, at::kLong), lengths, {}, {}},
      {"one length for two rows", input, {5}, {}, {}},
      {"length past the steps", input, {6, 3}, {}, {}},
      {"negative length", input, {5, -1}, {}, {}},
      {"h0 without c0", input, lengths, at::zeros({4, 1, 6}), {}},
      {"states of one layer", input, lengths, at::zeros({2, 1, 6}), at::zeros({2, 1, 6})},
      {"states for three rows", input, lengths, at::zeros({4, 3, 6}), at::zeros({4, 3, 6})},
      {"h0 shared, c0 per row", input, lengths, at::zeros({4, 1, 6}), at::zeros({4, 2, 6})},
      {"states of rank 2", input, lengths, at::zeros({4, 6}), at::zeros({4, 6})},
  };
  for (const Bad& bad : table) {
    SCOPED_TRACE(bad.name);
    EXPECT_THROW(stack.run(bad.input, bad.lengths, bad.h0, bad.c0), std::invalid_argument);
  }
  EXPECT_NO_THROW(stack.run(input, lengths, at::zeros({4, 2, 6}), at::zeros({4, 2, 6})));
}

}  // namespace
}  // namespace corvane
