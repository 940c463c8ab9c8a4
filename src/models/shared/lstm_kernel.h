#pragma once

// An LSTM for inference on float32: one or two directions, one or more layers, rows of
// different lengths together without padding entering the recurrence (as a packed sequence
// would), from zero or given initial states. The rows run whole through a fixed number of
// slots: each step runs one product over the rows in the slots (panel_product.h), onto their
// input projections (computed a few steps ahead in one product, or, for inputs given by id, read
// from the projections of the embedding's rows, computed once), and when a row ends its slot
// takes the next row, longest first, so that every step runs with all the slots busy until no
// row is left (lstm_slot_stream.h). On the calling thread, weights small enough to stay in the
// cache run all the rows as one group instead, each step over the rows still running
// (lstm_row_group.h).
//
// Threads: with rows enough for several groups of slots of a good size, each of libtorch's
// intra-op threads runs a group, the groups taking their rows from one queue, layer after layer,
// with no synchronisation until the layer ends: a thread that gets less of its processor takes
// fewer rows. With few rows and big steps, the threads share each step's products and cell
// updates in pieces claimed one at a time (lstm_work_sharing.h). Small work stays on the
// calling thread.
//
// Every row's values are computed by the same sequence of operations whatever rows it runs
// with, however the work is shared among threads and whatever the processor's vector
// instructions: a row of a batch equals the same row run alone, bit for bit.
//
// Model code holds an `LstmStack` (lstm_stack.h), which builds this kernel from libtorch's
// parameter list and checks it; this header is the raw-pointer level beneath it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/shared/panel_product.h"

namespace corvane {

struct LstmCallData;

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

// An embedding whose rows a run can take as its inputs by id: [rows][input_size] floats.
struct LstmEmbedding {
  const float* values;
  std::int64_t rows;
};

// One output that a caller reads: the last layer's state of `row` at `position`.
struct LstmPick {
  std::int64_t row;
  std::int64_t position;
};

// How the work of a run is shared among threads. The choice never changes a value.
enum class LstmThreading {
  kAuto,           // by the rows, the size of a step and the intra-op threads
  kCallingThread,  // everything on the calling thread
  kRowGroups,      // groups of slots run by the intra-op threads, taking rows from one queue
  kStepPieces,     // each step's products and cell updates in pieces among the threads
};

struct LstmRunOptions {
  // The scratch for the input projections (and the inputs they read) of every thread together;
  // a thread takes at least one step of its rows' gates whatever the budget. The default keeps
  // a chunk's projections in the second-level cache until the recurrence reads them (larger
  // budgets measured slower at hidden 200, the same at 400 and 1024).
  std::int64_t scratch_bytes = std::int64_t{1} << 20;
  LstmThreading threading = LstmThreading::kAuto;
  // With kRowGroups: the number of groups (0: one per intra-op thread, as kAuto chooses).
  std::int64_t row_groups = 0;
  // The slots of a group (0: as many as make an efficient product, fewer when the rows would
  // leave some of them free anyway). Any count gives the same values.
  std::int64_t slots = 0;
  // The instruction set of the products and cell updates (default: the widest the processor
  // runs); it must be one the processor runs.
  std::optional<ProductIsa> isa;
};

class LstmKernel {
 public:
  // `weights` holds shape.layers * shape.directions entries, layer by layer, forward direction
  // first; layer 0 reads input_size values per step, later layers the directions * hidden
  // outputs of the layer below. The weights are copied (into the layout of the products, biases
  // summed), so the pointers need not outlive the constructor. With an embedding (copied too),
  // runs may take their inputs by id (run_picked_ids); where the table fits in a few megabytes,
  // the first layer's input projection of every embedding row is computed here, once.
  LstmKernel(std::span<const LstmDirectionWeights> weights, const LstmShape& shape,
             const LstmEmbedding* embedding = nullptr);

  const LstmShape& shape() const { return shape_; }

  // `input` holds rows x steps x input_size values (row-major), `lengths` the rows' lengths
  // (rows = lengths.size(), any order, each at most steps). Writes rows x steps x
  // directions * H values to `output`: per position the forward state, then the reverse one;
  // zero past a row's length. Zero initial states when `initial` is null. Const and
  // thread-safe: all scratch memory belongs to the call (the input projections within the
  // options' budget, the states, and for stacks of several layers the outputs of the layers
  // below the last).
  void run(std::span<const float> input, std::span<const std::int64_t> lengths,
           std::int64_t steps, std::span<float> output, const LstmInitialStates* initial = nullptr,
           const LstmFinalStates* final_states = nullptr,
           const LstmRunOptions& options = {}) const;

  // As run, but writes only the outputs the caller reads: for pick i, the last layer's
  // directions * H values of picks[i].row at picks[i].position (within the row's length) at
  // output + i * directions * H. A position may be picked more than once.
  void run_picked(std::span<const float> input, std::span<const std::int64_t> lengths,
                  std::int64_t steps, std::span<const LstmPick> picks, std::span<float> output,
                  const LstmInitialStates* initial = nullptr,
                  const LstmFinalStates* final_states = nullptr,
                  const LstmRunOptions& options = {}) const;

  // As run_picked, but the input of a row at a position is the embedding row named by
  // ids[row * steps + position] (rows x steps ids; those within the rows' lengths must name
  // rows of the kernel's embedding). Bit for bit what run_picked gives on those rows.
  void run_picked_ids(std::span<const std::int64_t> ids, std::span<const std::int64_t> lengths,
                      std::int64_t steps, std::span<const LstmPick> picks,
                      std::span<float> output, const LstmInitialStates* initial = nullptr,
                      const LstmFinalStates* final_states = nullptr,
                      const LstmRunOptions& options = {}) const;

  // The prepared weights of one direction of one layer.
  struct Direction {
    std::int64_t input_size = 0;
    std::vector<float> weight_ih;  // [I][4H] in column panels, gates grouped by units
    std::vector<float> weight_hh;  // [H][4H] likewise
    std::vector<float> bias;       // [4H], both biases summed
    // Layer 0 with an embedding: bias plus the projection of each embedding row,
    // [embedding rows][4H] (gates grouped by units), or empty.
    std::vector<float> input_table;
  };

 private:
  struct Call;
  static Direction prepare(const LstmDirectionWeights& weights, std::int64_t input_size,
                           std::int64_t hidden_size);
  void execute(std::span<const float> input, std::span<const std::int64_t> lengths,
               std::int64_t steps, const LstmInitialStates* initial,
               const LstmFinalStates* final_states, const LstmRunOptions& options,
               Call& call) const;

  void pick(std::span<const std::int64_t> lengths, std::span<const LstmPick> picks,
            std::span<float> output, Call& call) const;
  // The call's whole rows (its first `running` sorted rows have steps) through `groups` groups
  // of slots.
  void stream_rows(const LstmCallData& data, const Call& call, std::int64_t running,
                   std::int64_t groups, const LstmRunOptions& options, int threads) const;

  std::vector<Direction> directions_;  // layer by layer, forward first
  LstmShape shape_;
  std::vector<float> embedding_;  // [embedding rows][input_size], or empty
  std::int64_t embedding_rows_ = 0;
};

}  // namespace corvane
