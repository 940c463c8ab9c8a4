// The language identifier's network: character embeddings, a stack of bidirectional LSTM
// layers, and one score per tag summed over the characters.
//
// The per-character tag scores are affine in the top layer's output, so their sum over a text is
// the tag layer applied to the summed output, with the bias counted once per character: one
// small product per text instead of one per character, in double precision.
#include <utility>

#include <c10/core/InferenceMode.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/flip.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/sum.h>

#include "core/errors.h"
#include "models/shared/torch_errors.h"
#include "models/text/langid_model.h"

namespace corvane {

at::Tensor LangIDPlan::Impl::embed(const at::Tensor& ids) const {
  return at::embedding(embedding, ids, pad_id, false, false);
}

at::Tensor LangIDPlan::Impl::run_lstm(const at::Tensor& embedded) const {
  // Layer by layer, each direction on its own; the texts of a batch have one length, so the
  // reverse direction reads each text back to front from its own last character.
  at::Tensor x = embedded;
  for (std::int64_t layer = 0; layer < num_layers; ++layer) {
    at::Tensor forward_h, forward_c, backward_h, backward_c;  // zero states
    const at::Tensor forward = run_direction(layer, false, x, forward_h, forward_c);
    const at::Tensor backward = run_direction(layer, true, x, backward_h, backward_c);
    x = at::cat({forward, backward}, 2);
  }
  return x;
}

at::Tensor LangIDPlan::Impl::summed_outputs(const std::vector<EncodedText>& texts,
                                            std::span<const std::size_t> positions) const {
  const auto rows = static_cast<std::int64_t>(positions.size());
  const auto steps = static_cast<std::int64_t>(texts[positions[0]].size());
  std::vector<std::int64_t> id_values;
  id_values.reserve(static_cast<std::size_t>(rows * steps));
  for (std::size_t position : positions)
    id_values.insert(id_values.end(), texts[position].begin(), texts[position].end());
  const at::Tensor ids = at::from_blob(id_values.data(), {rows, steps}, at::kLong);
  return at::sum(run_lstm(embed(ids)), {1}, false, at::kDouble);
}

at::Tensor LangIDPlan::Impl::run_direction(std::int64_t layer, bool reverse,
                                           const at::Tensor& input, at::Tensor& h,
                                           at::Tensor& c) const {
  // The reverse direction reads the input back to front: a forward pass over the flipped input.
  const at::Tensor ordered = reverse ? at::flip(input, {1}) : input;
  const LstmStack& lstm = *direction_lstms[static_cast<std::size_t>(2 * layer + (reverse ? 1 : 0))];
  const std::vector<std::int64_t> lengths(static_cast<std::size_t>(input.size(0)), input.size(1));
  LstmRun run = lstm.run(ordered, lengths, h, c);
  h = std::move(run.h);
  c = std::move(run.c);
  return reverse ? at::flip(run.output, {1}) : run.output;
}

std::vector<std::int64_t> LangIDPlan::Impl::best_tags(const at::Tensor& sums, std::int64_t steps,
                                                      const at::Tensor& mask) const {
  const std::int64_t rows = sums.size(0);
  const std::int64_t width = sums.size(1);
  const auto tag_count = static_cast<std::size_t>(tag_weight.size(0));
  const at::Tensor summed = sums.contiguous();
  const double* summed_values = summed.data_ptr<double>();
  const float* weight = tag_weight.data_ptr<float>();
  const float* bias = tag_bias.data_ptr<float>();
  const std::span<const float> allowed(mask.data_ptr<float>(), tag_count);
  std::vector<double> scores(tag_count);
  std::vector<std::int64_t> best(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) {
    const double* sum = summed_values + r * width;
    for (std::size_t tag = 0; tag < tag_count; ++tag) {
      const float* row = weight + static_cast<std::int64_t>(tag) * width;
      double score = static_cast<double>(steps) * bias[tag];
      for (std::int64_t j = 0; j < width; ++j) score += static_cast<double>(row[j]) * sum[j];
      scores[tag] = score;
    }
    best[static_cast<std::size_t>(r)] = best_allowed_score(scores, allowed);
  }
  return best;
}

std::vector<std::int64_t> LangIDPlan::Impl::forward(const std::vector<EncodedText>& texts,
                                                    std::span<const std::size_t> positions,
                                                    const at::Tensor& mask) const {
  if (positions.empty()) return {};
  const std::size_t length = texts[positions[0]].size();
  for (std::size_t position : positions)
    if (texts[position].size() != length)
      throw LangIDModelError("internal LangID batch has unequal sequence lengths");
  return with_torch_errors_as<LangIDModelError>([&] {
    c10::InferenceMode guard;
    const std::size_t pass = characters_per_pass();
    at::Tensor sums;
    if (length <= pass) {
      sums = summed_outputs(texts, positions);
    } else {
      // A text longer than one pass's budget (the batches give it no companion).
      std::vector<at::Tensor> rows;
      for (std::size_t position : positions)
        rows.push_back(summed_output_in_segments(texts[position], pass));
      sums = at::cat(rows);
    }
    return best_tags(sums, static_cast<std::int64_t>(length), mask);
  });
}

}  // namespace corvane
