// The language identifier's network over one batch of equal-length texts: character
// embeddings, a stack of bidirectional LSTM layers, and one score per tag summed over the
// characters.
//
// The per-character tag scores are affine in the top layer's output, so their sum over a text is
// the tag layer applied to the summed output (with the bias counted once per character): one
// small product per text instead of one per character, accumulated in double precision.
#include <c10/core/InferenceMode.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/lstm.h>
#include <ATen/ops/zeros.h>

#include "core/errors.h"
#include "models/shared/torch_errors.h"
#include "models/text/langid_model.h"

namespace corvane {

at::Tensor LangIDPlan::Impl::run_lstm(const at::Tensor& embedded) const {
  const std::int64_t rows = embedded.size(0);
  const at::Tensor h0 = at::zeros({2 * num_layers, rows, hidden_dim}, at::kFloat);
  const at::Tensor c0 = at::zeros({2 * num_layers, rows, hidden_dim}, at::kFloat);
  return std::get<0>(at::lstm(embedded, {h0, c0}, lstm_float, /*has_biases=*/true, num_layers,
                              /*dropout=*/0.0, /*train=*/false, /*bidirectional=*/true,
                              /*batch_first=*/true));
}

std::vector<std::int64_t> LangIDPlan::Impl::forward(const std::vector<EncodedText>& texts,
                                                    std::span<const std::size_t> positions,
                                                    const at::Tensor& mask) const {
  if (positions.empty()) return {};
  const std::size_t length = texts[positions[0]].size();
  for (std::size_t position : positions)
    if (texts[position].size() != length)
      throw LangIDModelError("internal LangID batch has unequal sequence lengths");
  const auto rows = static_cast<std::int64_t>(positions.size());
  const auto steps = static_cast<std::int64_t>(length);
  const std::int64_t width = 2 * hidden_dim;
  const auto tag_count = static_cast<std::size_t>(tag_weight.size(0));

  return with_torch_errors_as<LangIDModelError>([&] {
    c10::InferenceMode guard;
    std::vector<std::int64_t> id_values;
    id_values.reserve(static_cast<std::size_t>(rows * steps));
    for (std::size_t position : positions)
      id_values.insert(id_values.end(), texts[position].begin(), texts[position].end());
    const at::Tensor ids = at::from_blob(id_values.data(), {rows, steps}, at::kLong);
    const at::Tensor embedded = at::embedding(embedding, ids, pad_id, false, false);
    const at::Tensor output = run_lstm(embedded).contiguous();

    const float* out = output.data_ptr<float>();
    const float* weight = tag_weight.data_ptr<float>();
    const float* bias = tag_bias.data_ptr<float>();
    const float* allowed = mask.data_ptr<float>();
    std::vector<double> summed(static_cast<std::size_t>(width));
    std::vector<double> scores(tag_count);
    std::vector<std::int64_t> best(positions.size());
    for (std::int64_t r = 0; r < rows; ++r) {
      std::fill(summed.begin(), summed.end(), 0.0);
      for (std::int64_t t = 0; t < steps; ++t) {
        const float* state = out + (r * steps + t) * width;
        for (std::int64_t j = 0; j < width; ++j) summed[static_cast<std::size_t>(j)] += state[j];
      }
      for (std::size_t tag = 0; tag < tag_count; ++tag) {
        const float* row = weight + static_cast<std::int64_t>(tag) * width;
        double score = static_cast<double>(steps) * bias[tag];
        for (std::int64_t j = 0; j < width; ++j)
          score += static_cast<double>(row[j]) * summed[static_cast<std::size_t>(j)];
        scores[tag] = score;
      }
      best[static_cast<std::size_t>(r)] =
          best_allowed_score(scores, std::span<const float>(allowed, tag_count));
    }
    return best;
  });
}

}  // namespace corvane
