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
        count_((ids.size() + segment_length - 1) / segment_length) {}

  at::Tensor summed_output() {
    const std::int64_t top = model_.num_layers - 1;
    for (std::int64_t layer = 0; layer < top; ++layer) find_starts(layer);
    at::Tensor forward_sum = at::zeros({1, model_.hidden_dim}, at::kDouble);
    at::Tensor backward_sum = at::zeros({1, model_.hidden_dim}, at::kDouble);
    State state = zero_state();
    for (std::size_t j = 0; j < count_; ++j)
      forward_sum += sum_over_steps(model_.run_direction(top, false, input_of(top, j), state.h, state.c));
    state = zero_state();
    for (std::size_t j = count_; j-- > 0;)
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

  // The states entering each segment of `layer`: the forward state from the left, the backward
  // state from the right.
  void find_starts(std::int64_t layer) {
    std::vector<State>& forward = forward_starts_.emplace_back(count_);
    std::vector<State>& backward = backward_starts_.emplace_back(count_);
    State state = zero_state();
    forward[0] = state;
    for (std::size_t j = 0; j + 1 < count_; ++j) {
      model_.run_direction(layer, false, input_of(layer, j), state.h, state.c);
      forward[j + 1] = state;
    }
    state = zero_state();
    backward[count_ - 1] = state;
    for (std::size_t j = count_ - 1; j > 0; --j) {
      model_.run_direction(layer, true, input_of(layer, j), state.h, state.c);
      backward[j - 1] = state;
    }
  }

  // What `layer` reads over segment j: the embedded characters, or the output of the layer
  // below.
  at::Tensor input_of(std::int64_t layer, std::size_t j) const {
    if (layer > 0) return output_of(layer - 1, j);
    const std::size_t first = j * segment_length_;
    const std::size_t length = std::min(segment_length_, ids_.size() - first);
    // const_cast: from_blob takes a mutable pointer; the embedding only reads the ids.
    const at::Tensor ids = at::from_blob(const_cast<std::int64_t*>(ids_.data() + first),
                                         {1, static_cast<std::int64_t>(length)}, at::kLong);
    return model_.embed(ids);
  }

  // The output of a layer below the top over segment j, [1, steps, 2 hidden_dim].
  at::Tensor output_of(std::int64_t layer, std::size_t j) const {
    const at::Tensor input = input_of(layer, j);
    State forward = forward_starts_[static_cast<std::size_t>(layer)][j];
    State backward = backward_starts_[static_cast<std::size_t>(layer)][j];
    return at::cat({model_.run_direction(layer, false, input, forward.h, forward.c),
                    model_.run_direction(layer, true, input, backward.h, backward.c)},
                   2);
  }

  const LangIDPlan::Impl& model_;
  const EncodedText& ids_;
  std::size_t segment_length_;
  std::size_t count_;
  std::vector<std::vector<State>> forward_starts_;   // [layer][segment]
  std::vector<std::vector<State>> backward_starts_;  // [layer][segment]
};

}  // namespace

at::Tensor LangIDPlan::Impl::summed_output_in_segments(const EncodedText& ids,
                                                       std::size_t segment_length) const {
  if (ids.empty()) return at::zeros({1, 2 * hidden_dim}, at::kDouble);
  return SegmentedText(*this, ids, std::max<std::size_t>(segment_length, 1)).summed_output();
}

}  // namespace corvane
