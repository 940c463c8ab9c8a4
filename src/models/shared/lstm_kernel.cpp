#include "models/shared/lstm_kernel.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <numeric>
#include <stdexcept>

#include <ATen/Parallel.h>

#include "models/shared/lstm_cells.h"
#include "models/shared/lstm_row_group.h"
#include "models/shared/lstm_slot_stream.h"

namespace corvane {
namespace {

// Whether the recurrent weights (4H x H floats) stay in a core's second-level cache; larger
// ones (hidden 400: 2.5 MB; 1024: 16 MB) stream through it once per step.
bool recurrent_weights_fit_cache(std::int64_t hidden) {
  constexpr std::int64_t kCacheBytes = std::int64_t{2} << 20;
  return 4 * hidden * hidden * static_cast<std::int64_t>(sizeof(float)) <= kCacheBytes;
}

// The rows a group of whole rows should have at least: weights that stream through the cache do
// so once per step for the whole group, and below about sixteen rows that stream, not the
// arithmetic, sets the pace (bench/models/lstm_products.cpp).
std::int64_t group_rows(std::int64_t hidden) {
  return recurrent_weights_fit_cache(hidden) ? 8 : 16;
}

// The slots of a group of whole rows, unless the rows are fewer. Weights that stream through the
// cache do best with up to about 64 rows sharing that stream (hidden 1024, one thread: 0.71 of
// the sgemm rate at 16 slots, 0.81 at 32, 0.85 at 48 to 96); smaller weights stay in the cache
// and 32 rows are as fast as more (hidden 200 and 400: the same rate from 16 to 128 slots,
// within 2%).
std::int64_t efficient_slots(std::int64_t hidden) {
  return recurrent_weights_fit_cache(hidden) ? 32 : 64;
}

// Work worth waking the intra-op threads for, in multiply-adds: about 50 to 100 microseconds of
// one core. A step needs as much before the threads share its pieces (they synchronise once per
// step), a group of rows before the threads take groups (once per call).
constexpr std::int64_t kParallelWork = std::int64_t{1} << 21;

// The product of the factors, or nothing when one is negative or the product overflows.
std::optional<std::int64_t> checked_product(std::initializer_list<std::int64_t> factors) {
  std::int64_t product = 1;
  for (const std::int64_t factor : factors)
    if (factor < 0 || __builtin_mul_overflow(product, factor, &product)) return std::nullopt;
  return product;
}

// A weight [4H, depth] (or a bias, depth 1) with its rows in the grouped order of the gates.
std::vector<float> grouped_rows(const float* weight, std::int64_t hidden, std::int64_t depth) {
  std::vector<float> grouped(static_cast<std::size_t>(4 * hidden * depth));
  for (std::int64_t gate = 0; gate < 4; ++gate)
    for (std::int64_t unit = 0; unit < hidden; ++unit)
      std::copy_n(weight + (gate * hidden + unit) * depth, depth,
                  grouped.begin() + gate_column(gate, unit, hidden) * depth);
  return grouped;
}

// The largest table of first-layer projections a kernel keeps per direction (hidden 1024: 256
// embedding rows); beyond it, runs over ids project the rows' embeddings as any input.
constexpr std::int64_t kInputTableBytes = std::int64_t{4} << 20;

// The ways a call can share its work, as chosen for it.
struct Sharing {
  LstmThreading threading;
  std::int64_t groups;  // of whole rows (1 unless kRowGroups)
};

}  // namespace

// One call: its data, its rows sorted longest first (ties keep their order), so that the rows
// still running at any step are a prefix of them.
struct LstmKernel::Call {
  LstmCallData data;
  std::vector<std::int64_t> order;    // the call's row of each sorted position
  std::vector<std::int64_t> lengths;  // the length of each sorted position
  std::vector<std::int64_t> pick_begin, pick_positions, pick_outputs;  // see LstmCallData
};

LstmKernel::LstmKernel(std::span<const LstmDirectionWeights> weights, const LstmShape& shape,
                       const LstmEmbedding* embedding)
    : shape_(shape) {
  if (shape.input_size < 1 || shape.hidden_size < 1 || shape.layers < 1 ||
      (shape.directions != 1 && shape.directions != 2) ||
      !checked_product({4, shape.hidden_size, shape.input_size}) ||
      !checked_product({8, shape.hidden_size, shape.hidden_size}) ||
      !checked_product({shape.layers, shape.directions}) ||
      static_cast<std::int64_t>(weights.size()) != shape.layers * shape.directions)
    throw std::invalid_argument("LSTM kernel: invalid shape or weight count");
  directions_.reserve(weights.size());
  for (std::int64_t layer = 0; layer < shape.layers; ++layer)
    for (std::int64_t d = 0; d < shape.directions; ++d)
      directions_.push_back(prepare(weights[static_cast<std::size_t>(layer * shape.directions + d)],
                                    layer == 0 ? shape.input_size : shape.output_width(),
                                    shape.hidden_size));
  if (embedding == nullptr) return;
  if (embedding->rows < 0 || !checked_product({embedding->rows, shape.input_size}))
    throw std::invalid_argument("LSTM kernel: invalid embedding");
  embedding_rows_ = embedding->rows;
  embedding_.assign(embedding->values, embedding->values + embedding->rows * shape.input_size);
  // The projections of every row by the products a run would use (every instruction set gives
  // the same bits), where the table stays small.
  const std::int64_t width = 4 * shape.hidden_size;
  if (!checked_product({embedding->rows, width, sizeof(float)}) ||
      embedding->rows * width * static_cast<std::int64_t>(sizeof(float)) > kInputTableBytes)
    return;
  for (std::int64_t d = 0; d < shape.directions; ++d) {
    Direction& direction = directions_[static_cast<std::size_t>(d)];
    direction.input_table.resize(static_cast<std::size_t>(embedding->rows * width));
    multiply_add_panels(widest_product_isa(), embedding_.data(), shape.input_size,
                        embedding->rows, shape.input_size, direction.weight_ih.data(), width, 0,
                        unit_groups(shape.hidden_size),
                        {direction.bias.data(), 0, direction.input_table.data(), width});
  }
}

LstmKernel::Direction LstmKernel::prepare(const LstmDirectionWeights& weights,
                                          std::int64_t input_size, std::int64_t hidden_size) {
  const std::int64_t width = 4 * hidden_size;
  Direction direction;
  direction.input_size = input_size;
  direction.weight_ih = pack_panels(grouped_rows(weights.weight_ih, hidden_size, input_size).data(),
                                    width, input_size);
  direction.weight_hh = pack_panels(
      grouped_rows(weights.weight_hh, hidden_size, hidden_size).data(), width, hidden_size);
  std::vector<float> bias(static_cast<std::size_t>(width));
  for (std::int64_t j = 0; j < width; ++j) bias[j] = weights.bias_ih[j] + weights.bias_hh[j];
  direction.bias = grouped_rows(bias.data(), hidden_size, 1);
  return direction;
}

void LstmKernel::run(std::span<const float> input, std::span<const std::int64_t> lengths,
                     std::int64_t steps, std::span<float> output,
                     const LstmInitialStates* initial, const LstmFinalStates* final_states,
                     const LstmRunOptions& options) const {
  const auto rows = static_cast<std::int64_t>(lengths.size());
  const std::int64_t width = shape_.output_width();
  const auto output_values = checked_product({rows, steps, width});
  if (!output_values || static_cast<std::int64_t>(output.size()) < *output_values)
    throw std::invalid_argument("LSTM kernel: input or output too small for the batch");
  Call call;
  call.data.output = output.data();
  call.data.picked = false;
  execute(input, lengths, steps, initial, final_states, options, call);
}

void LstmKernel::pick(std::span<const std::int64_t> lengths, std::span<const LstmPick> picks,
                      std::span<float> output, Call& call) const {
  const auto rows = static_cast<std::int64_t>(lengths.size());
  const auto count = static_cast<std::int64_t>(picks.size());
  const auto output_values = checked_product({count, shape_.output_width()});
  if (!output_values || static_cast<std::int64_t>(output.size()) < *output_values)
    throw std::invalid_argument("LSTM kernel: input or output too small for the batch");
  for (const LstmPick& pick : picks)
    if (pick.row < 0 || pick.row >= rows || pick.position < 0 ||
        pick.position >= lengths[static_cast<std::size_t>(pick.row)])
      throw std::invalid_argument("LSTM kernel: a pick lies outside its row");
  // Each row's picks together, by position (a counting sort over the rows, stable within).
  std::vector<std::int64_t>& begin = call.pick_begin;
  begin.assign(static_cast<std::size_t>(rows) + 1, 0);
  for (const LstmPick& pick : picks) ++begin[static_cast<std::size_t>(pick.row) + 1];
  std::partial_sum(begin.begin(), begin.end(), begin.begin());
  std::vector<std::int64_t>& index = call.pick_outputs;
  index.resize(picks.size());
  std::vector<std::int64_t> next(begin.begin(), begin.end() - 1);
  for (std::int64_t k = 0; k < count; ++k)
    index[static_cast<std::size_t>(next[static_cast<std::size_t>(picks[k].row)]++)] = k;
  for (std::int64_t r = 0; r < rows; ++r)
    std::stable_sort(index.begin() + begin[r], index.begin() + begin[r + 1],
                     [&](std::int64_t a, std::int64_t b) {
                       return picks[a].position < picks[b].position;
                     });
  call.pick_positions.resize(picks.size());
  for (std::size_t k = 0; k < index.size(); ++k) call.pick_positions[k] = picks[index[k]].position;
  call.data.output = output.data();
  call.data.picked = true;
  call.data.pick_begin = call.pick_begin;
  call.data.pick_positions = call.pick_positions;
  call.data.pick_outputs = call.pick_outputs;
}

void LstmKernel::run_picked(std::span<const float> input, std::span<const std::int64_t> lengths,
                            std::int64_t steps, std::span<const LstmPick> picks,
                            std::span<float> output, const LstmInitialStates* initial,
                            const LstmFinalStates* final_states,
                            const LstmRunOptions& options) const {
  Call call;
  pick(lengths, picks, output, call);
  execute(input, lengths, steps, initial, final_states, options, call);
}

void LstmKernel::run_picked_ids(std::span<const std::int64_t> ids,
                                std::span<const std::int64_t> lengths, std::int64_t steps,
                                std::span<const LstmPick> picks, std::span<float> output,
                                const LstmInitialStates* initial,
                                const LstmFinalStates* final_states,
                                const LstmRunOptions& options) const {
  const auto rows = static_cast<std::int64_t>(lengths.size());
  const auto id_count = checked_product({rows, steps});
  if (!id_count || static_cast<std::int64_t>(ids.size()) < *id_count)
    throw std::invalid_argument("LSTM kernel: input or output too small for the batch");
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t p = 0; p < std::clamp<std::int64_t>(lengths[r], 0, steps); ++p)
      if (const std::int64_t id = ids[r * steps + p]; id < 0 || id >= embedding_rows_)
        throw std::invalid_argument("LSTM kernel: an input id names no embedding row");
  Call call;
  pick(lengths, picks, output, call);
  call.data.ids = ids.data();
  call.data.embedding = embedding_.data();
  // The ids stand for the inputs: the checks of the values' size pass on an empty span.
  execute({}, lengths, steps, initial, final_states, options, call);
}

void LstmKernel::execute(std::span<const float> input, std::span<const std::int64_t> lengths,
                         std::int64_t steps, const LstmInitialStates* initial,
                         const LstmFinalStates* final_states, const LstmRunOptions& options,
                         Call& call) const {
  const auto rows = static_cast<std::int64_t>(lengths.size());
  const std::int64_t hidden = shape_.hidden_size;
  const auto input_values = checked_product({rows, steps, shape_.input_size});
  if (!input_values || !checked_product({rows, steps, shape_.output_width()}) ||
      (call.data.ids == nullptr && static_cast<std::int64_t>(input.size()) < *input_values))
    throw std::invalid_argument("LSTM kernel: input or output too small for the batch");
  for (const std::int64_t length : lengths)
    if (length < 0 || length > steps)
      throw std::invalid_argument("LSTM kernel: a row length lies outside [0, steps]");
  const ProductIsa isa = options.isa.value_or(widest_product_isa());
  if (!product_isa_supported(isa))
    throw std::invalid_argument("this processor does not run the requested products");

  // Only the positions past a row's length are never written.
  if (!call.data.picked)
    for (std::int64_t b = 0; b < rows; ++b)
      std::fill(call.data.output + (b * steps + lengths[b]) * shape_.output_width(),
                call.data.output + (b + 1) * steps * shape_.output_width(), 0.0f);
  if (rows == 0) return;

  call.order.resize(static_cast<std::size_t>(rows));
  std::iota(call.order.begin(), call.order.end(), 0);
  std::stable_sort(call.order.begin(), call.order.end(),
                   [&](std::int64_t a, std::int64_t b) { return lengths[a] > lengths[b]; });
  call.lengths.resize(call.order.size());
  for (std::size_t i = 0; i < call.order.size(); ++i) call.lengths[i] = lengths[call.order[i]];
  const std::int64_t longest = call.lengths[0];
  const auto running =
      std::partition_point(call.lengths.begin(), call.lengths.end(),
                           [](std::int64_t length) { return length > 0; }) -
      call.lengths.begin();

  LstmCallData& data = call.data;
  data.shape = shape_;
  data.directions = directions_;
  data.isa = isa;
  data.input = input.data();
  data.steps = steps;
  data.rows = rows;
  data.initial = initial;
  data.final_states = final_states;

  // The multiply-adds of one step of one row through every layer and direction.
  std::int64_t row_step_work = 0;
  for (const Direction& direction : directions_)
    row_step_work += 4 * hidden * (direction.input_size + hidden);
  const int threads = at::get_num_threads();
  Sharing sharing{options.threading, 1};
  if (sharing.threading == LstmThreading::kAuto) {
    const std::int64_t total_work = std::accumulate(call.lengths.begin(), call.lengths.end(),
                                                    std::int64_t{0}) *
                                    row_step_work;
    // Whole rows when every thread gets a group of slots of a good size (the groups take their
    // rows from one queue: nothing to wait for until a layer ends, and a thread that gets less
    // of its processor takes fewer rows); with fewer rows, pieces of big steps for every
    // thread; else the groups there are, or the calling thread alone.
    const std::int64_t groups = std::min<std::int64_t>(threads, running / group_rows(hidden));
    const bool groups_pay = groups >= 2 && total_work / groups >= kParallelWork;
    if (threads < 2 || at::in_parallel_region())
      sharing.threading = LstmThreading::kCallingThread;
    else if (groups == threads && groups_pay)
      sharing = {LstmThreading::kRowGroups, groups};
    else if (running * hidden * 4 * hidden >= kParallelWork)
      sharing.threading = LstmThreading::kStepPieces;
    else if (groups_pay)
      sharing = {LstmThreading::kRowGroups, groups};
    else
      sharing.threading = LstmThreading::kCallingThread;
  } else if (sharing.threading == LstmThreading::kRowGroups) {
    sharing.groups = std::clamp<std::int64_t>(
        options.row_groups > 0 ? options.row_groups : threads, 1, rows);
  }

  // On the calling thread, recurrent weights that stay in the cache run every row in one group
  // from the first step to the last: the slots' planning costs more than the steps of fewer rows
  // save there (the tokenizer's network, hidden 64: 13% slower on slots over documents of one to
  // three paragraphs). Larger weights gain from full slots. Either way a row's values are the same.
  if (sharing.threading == LstmThreading::kCallingThread && options.slots <= 0 &&
      recurrent_weights_fit_cache(hidden)) {
    LstmScratch scratch(shape_, rows, longest, options.scratch_bytes);
    const LstmRowGroup group{call.order, call.lengths};
    LstmPhases phases(false);
    LstmPhases::Cursor cursor;
    run_row_group(data, group, scratch, phases, cursor, nullptr);
    return;
  }
  if (sharing.threading == LstmThreading::kStepPieces) {
    LstmScratch scratch(shape_, rows, longest, options.scratch_bytes);
    const LstmRowGroup group{call.order, call.lengths};
    // A piece of a step is a stripe of panels.
    LstmPhases phases(true, (unit_groups(hidden) + kStripePanels - 1) / kStripePanels);
    std::vector<std::unique_ptr<LstmPieceScratch>> own;
    for (int t = 0; t < threads; ++t)
      own.push_back(std::make_unique<LstmPieceScratch>(shape_, rows));
    at::parallel_for(0, threads, 1, [&](std::int64_t worker, std::int64_t) {
      LstmPhases::Cursor cursor;
      run_row_group(data, group, scratch, phases, cursor, own[static_cast<std::size_t>(worker)].get());
    });
    return;
  }
  stream_rows(data, call, running, sharing.groups, options, threads);
}

void LstmKernel::stream_rows(const LstmCallData& data, const Call& call, std::int64_t running,
                             std::int64_t groups, const LstmRunOptions& options,
                             int threads) const {
  const std::int64_t hidden = shape_.hidden_size;
  // A row of length 0 ends as it starts.
  std::vector<float> state(static_cast<std::size_t>(2 * hidden));
  for (std::size_t i = static_cast<std::size_t>(running); i < call.order.size(); ++i)
    for (std::int64_t s = 0; s < shape_.state_count(); ++s) {
      data.start_state(s, call.order[i], state.data(), state.data() + hidden);
      data.finish_state(s, call.order[i], state.data(), state.data() + hidden);
    }
  if (running == 0) return;

  const std::int64_t slots =
      options.slots > 0 ? options.slots
                        : std::min(efficient_slots(hidden), (running + groups - 1) / groups);
  const std::int64_t workers = std::min<std::int64_t>(std::max(threads, 1), groups);
  std::vector<std::unique_ptr<LstmSlotScratch>> scratch;
  for (std::int64_t w = 0; w < workers; ++w)
    scratch.push_back(
        std::make_unique<LstmSlotScratch>(shape_, slots, options.scratch_bytes / workers));
  // The outputs of the layers below the last, every row's, for the layer above to read.
  std::unique_ptr<float[]> layer_outputs[2];
  for (std::int64_t i = 0; i < 2 && i < shape_.layers - 1; ++i)
    layer_outputs[i] = std::make_unique_for_overwrite<float[]>(
        static_cast<std::size_t>(data.rows * data.steps * shape_.output_width()));
  const auto rows = std::span(call.order).first(static_cast<std::size_t>(running));
  const auto lengths = std::span(call.lengths).first(static_cast<std::size_t>(running));
  for (std::int64_t layer = 0; layer < shape_.layers; ++layer) {
    const LstmLayerOutputs outputs{
        layer > 0 ? layer_outputs[(layer - 1) % 2].get() : nullptr,
        layer < shape_.layers - 1 ? layer_outputs[layer % 2].get() : nullptr};
    LstmRowQueue queue(rows, lengths, shape_.directions);
    if (workers == 1) {
      for (std::int64_t g = 0; g < groups; ++g)
        run_slot_stream(data, layer, outputs, queue, *scratch[0]);
      continue;
    }
    std::atomic<std::int64_t> next_group{0};
    at::parallel_for(0, workers, 1, [&](std::int64_t worker, std::int64_t) {
      for (std::int64_t g = next_group++; g < groups; g = next_group++)
        run_slot_stream(data, layer, outputs, queue, *scratch[static_cast<std::size_t>(worker)]);
    });
  }
}

}  // namespace corvane
