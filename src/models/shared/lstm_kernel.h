#pragma once

// An LSTM for inference on float32: one or two directions, one or more layers, rows of
// different lengths together without padding entering the recurrence (as a packed sequence
// would), from zero or given initial states. Each direction projects the inputs of a chunk of
// steps of every row in one product, then runs the recurrence over those steps with one
// product per step over the rows still running (panel_product.h). Narrow steps (the tokenizer's: tens of units, up to 1000 steps)
// run on the calling thread, where a thread pool's per-step synchronisation would cost more
// than the arithmetic; steps of wide models (hidden 200 to 1024, many rows) split their
// products and cell updates across libtorch's intra-op threads.
//
// Every row's values are computed by the same sequence of operations whatever rows it runs
// with and however many threads share the work: a row of a batch equals the same row run
// alone, bit for bit.
//
// Model code holds an `LstmStack` (lstm_stack.h), which builds this kernel from libtorch's
// parameter list and checks it; this header is the raw-pointer level beneath it.

#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

// One direction of one layer in libtorch's layout: weight_ih [4H, I], weight_hh [4H, H],
// bias_ih [4H], bias_hh [4H], gates in the order input, forget, cell, output.
struct LstmDirectionWeights {
  const float* weight_ih;
  const float* weight_hh;
  const float* bias_ih;
  const float* bias_hh;
};

struct LstmShape {
  std::int64_t input_size = 0;
  std::int64_t hidden_size = 0;
  std::int64_t layers = 1;
  std::int64_t directions = 2;  // 1: forward only; 2: forward and reverse

  std::int64_t output_width() const { return directions * hidden_size; }
  std::int64_t state_count() const { return layers * directions; }
};

// Initial states, h and c, each [layers * directions][rows][H] (`per_row`) or
// [layers * directions][1][H] (one state shared by every row), as libtorch orders them:
// layer by layer, forward direction first.
struct LstmInitialStates {
  const float* h;
  const float* c;
  bool per_row;
};

// Where the final states go: h and c, each [layers * directions][rows][H]. A row's final
// state is its state after its own last step (the initial state for a row of length 0).
struct LstmFinalStates {
  float* h;
  float* c;
};

class LstmKernel {
 public:
  // `weights` holds shape.layers * shape.directions entries, layer by layer, forward direction
  // first; layer 0 reads input_size values per step, later layers the directions * hidden
  // outputs of the layer below. The weights are copied (into the layout of the products, biases
  // summed), so the pointers need not outlive the constructor.
  LstmKernel(std::span<const LstmDirectionWeights> weights, const LstmShape& shape);

  const LstmShape& shape() const { return shape_; }

  // `input` holds rows x steps x input_size values (row-major), `lengths` the rows' lengths
  // (rows = lengths.size(), any order, each at most steps). Writes rows x steps x
  // directions * H values to `output`: per position the forward state, then the reverse one;
  // zero past a row's length. Zero initial states when `initial` is null. Const and
  // thread-safe: all scratch memory belongs to the call (the gates of a chunk of steps, at most
  // 16 MB unless a single step needs more, the chunk's inputs and the states).
  void run(std::span<const float> input, std::span<const std::int64_t> lengths,
           std::int64_t steps, std::span<float> output, const LstmInitialStates* initial = nullptr,
           const LstmFinalStates* final_states = nullptr) const;

 private:
  struct Direction {
    std::vector<float> weight_ih;  // [I][4H] in column panels
    std::vector<float> weight_hh;  // [H][4H] in column panels
    std::vector<float> bias;       // [4H]
  };
  struct Pass;
  static Direction prepare(const LstmDirectionWeights& weights, std::int64_t input_size,
                           std::int64_t hidden_size);
  void run_direction(const Direction& direction, bool reverse, const Pass& pass) const;

  std::vector<Direction> directions_;  // layer by layer, forward first
  LstmShape shape_;
};

}  // namespace corvane
