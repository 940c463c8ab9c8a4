// A text too long for one pass, read segment by segment with memory that does not grow with
// the text.
//
// A bidirectional layer's output at a position depends on the whole text, so a segment's output
// needs the forward state entering it from the left and the backward state entering it from the
// right. Those states are found layer by layer in two sweeps over the segments and kept (two
// small states per segment); a segment's output of any layer is then recomputed from the
// segment's input and its two states, the input itself being the segment's output of the layer
// below, recomputed the same way. The top layer's outputs are only added up, during its own two
// sweeps. Every state comes from the same steps as in one pass over the whole text, so the sum
// is that of one pass up to rounding; the price is recomputing the lower layers (a two-layer
// network runs its first layer three times).
#include <algorithm>

#include <ATen/ops/cat.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/sum.h>
#include <ATen/ops/zeros.h>

#include "models/text/langid_model.h"

namespace corvane {
namespace {

// The state (h, c) of one direction of one layer, each [1, 1, hidden_dim].
struct State {
  at::Tensor h;
  at::Tensor c;
};

class SegmentedText {
 public:
  SegmentedText(const LangIDPlan::Impl& model, const EncodedText& ids, std::size_t segment_length)
      : model_(model),
        ids_(ids),
        segment_length_(segment_length),
        count_(static_cast<std::int64_t>((ids.size() + segment_length - 1) / segment_length)),
        // Made once, before the sweeps: small allocations kept between the large short-lived
        // buffers of the passes would keep the allocator from reusing their space.
        starts_(at::zeros({std::max<std::int64_t>(model.num_layers - 1, 0), 2, count_, 2, 1, 1,
                           model.hidden_dim},
                          at::kFloat)) {}

  at::Tensor summed_output() {
    const std::int64_t top = model_.num_layers - 1;
    for (std::int64_t layer = 0; layer < top; ++layer) find_starts(layer);
    at::Tensor forward_sum = at::zeros({1, model_.hidden_dim}, at::kDouble);
    at::Tensor backward_sum = at::zeros({1, model_.hidden_dim}, at::kDouble);
    State state = zero_state();
    for (std::int64_t j = 0; j < count_; ++j)
      forward_sum += sum_over_steps(model_.run_direction(top, false, input_of(top, j), state.h, state.c));
    state = zero_state();
    for (std::int64_t j = count_; j-- > 0;)
      backward_sum += sum_over_steps(model_.run_direction(top, true, input_of(top, j), state.h, state.c));
    return at::cat({forward_sum, backward_sum}, 1);
  }

 private:
  static at::Tensor sum_over_steps(const at::Tensor& output) {
    return at::sum(output, {1}, false, at::kDouble);
  }

  State zero_state() const {
    return {at::zeros({1, 1, model_.hidden_dim}, at::kFloat),
            at::zeros({1, 1, model_.hidden_dim}, at::kFloat)};
  }

  // The state that enters segment j of `layer` in one direction: from the left for the forward
  // direction, from the right for the reverse one.
  State start(std::int64_t layer, bool reverse, std::int64_t j) const {
    const at::Tensor slot = starts_[layer][reverse ? 1 : 0][j];
    return {slot[0].clone(), slot[1].clone()};
  }

  void keep_start(std::int64_t layer, bool reverse, std::int64_t j, const State& state) {
    const at::Tensor slot = starts_[layer][reverse ? 1 : 0][j];
    slot[0].copy_(state.h);
    slot[1].copy_(state.c);
  }

  // Both sweeps over the segments of `layer`; the states entering the first segment from the
  // left and the last one from the right are zero.
  void find_starts(std::int64_t layer) {
    State state = zero_state();
    for (std::int64_t j = 0; j + 1 < count_; ++j) {
      model_.run_direction(layer, false, input_of(layer, j), state.h, state.c);
      keep_start(layer, false, j + 1, state);
    }
    state = zero_state();
    for (std::int64_t j = count_ - 1; j > 0; --j) {
      model_.run_direction(layer, true, input_of(layer, j), state.h, state.c);
      keep_start(layer, true, j - 1, state);
    }
  }

  // What `layer` reads over segment j: the embedded characters, or the output of the layer
  // below.
  at::Tensor input_of(std::int64_t layer, std::int64_t j) const {
    if (layer > 0) return output_of(layer - 1, j);
    const auto first = static_cast<std::size_t>(j) * segment_length_;
    const std::size_t length = std::min(segment_length_, ids_.size() - first);
    // const_cast: from_blob takes a mutable pointer; the embedding only reads the ids.
    const at::Tensor ids = at::from_blob(const_cast<std::int64_t*>(ids_.data() + first),
                                         {1, static_cast<std::int64_t>(length)}, at::kLong);
    return model_.embed(ids);
  }

  // The output of a layer below the top over segment j, [1, steps, 2 hidden_dim].
  at::Tensor output_of(std::int64_t layer, std::int64_t j) const {
    const at::Tensor input = input_of(layer, j);
    State forward = start(layer, false, j);
    State backward = start(layer, true, j);
    return at::cat({model_.run_direction(layer, false, input, forward.h, forward.c),
                    model_.run_direction(layer, true, input, backward.h, backward.c)},
                   2);
  }

  const LangIDPlan::Impl& model_;
  const EncodedText& ids_;
  std::size_t segment_length_;
  std::int64_t count_;
  // [layer below the top][direction][segment][h or c][1][1][hidden_dim]
  at::Tensor starts_;
};

}  // namespace

at::Tensor LangIDPlan::Impl::summed_output_in_segments(const EncodedText& ids,
                                                       std::size_t segment_length) const {
  if (ids.empty()) return at::zeros({1, 2 * hidden_dim}, at::kDouble);
  return SegmentedText(*this, ids, std::max<std::size_t>(segment_length, 1)).summed_output();
}

}  // namespace corvane
