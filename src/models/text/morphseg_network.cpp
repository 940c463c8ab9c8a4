// The segmenter's network: character embeddings through the two-layer BiLSTM (from its learned
// initial states), a GELU projection, one score per action, the best action per character. The
// words of one pass all have the same length, so every position of a pass is a real character.
//
// The BiLSTM runs on the shared kernel rather than libtorch's LSTM. On one intra-op thread
// libtorch's was somewhat faster for these passes, but with more threads it synchronises its
// pool at every character: on a busy machine a single long word then takes minutes instead of
// a fraction of a second, and a call from a second Python thread seconds per word.
#include <algorithm>
#include <cmath>

#include <ATen/ops/empty.h>
#include <ATen/ops/gelu.h>
#include <ATen/ops/linear.h>
#include <c10/core/InferenceMode.h>

#include "core/call_interruption.h"
#include "core/errors.h"
#include "models/text/morphseg_actions.h"
#include "models/text/morphseg_model.h"

namespace corvane {
namespace {

// Floats that the buffers of one pass may hold before a batch is cut into smaller passes
// (256 MiB): a batch of long words would otherwise ask for memory in proportion to batch size
// times length.
constexpr std::int64_t kMaxPassFloats = std::int64_t{1} << 26;

}  // namespace

std::int64_t morphseg_words_per_pass(std::int64_t batch_size, std::int64_t length,
                                     std::int64_t floats_per_position, std::int64_t max_floats) {
  std::int64_t per_word = 0;
  if (length < 1 || floats_per_position < 1 ||
      __builtin_mul_overflow(length, floats_per_position, &per_word))
    throw MorphSegModelError("MorphSeg word is too long for this model");
  return std::clamp<std::int64_t>(max_floats / per_word, 1, std::max<std::int64_t>(batch_size, 1));
}

std::int64_t best_action(const float* scores, std::int64_t count) {
  std::int64_t best = 0;
  for (std::int64_t i = 1; i < count; ++i)
    if (scores[i] > scores[best] || (std::isnan(scores[best]) && !std::isnan(scores[i])))
      best = i;
  return best;
}

void MorphSegPlan::Impl::predict_batch(const std::vector<MorphSegWord>& words,
                                       std::span<const std::size_t> members,
                                       std::vector<std::vector<std::string>>& results) const {
  if (members.empty()) return;
  const auto length = static_cast<std::int64_t>(words[members[0]].ids.size());
  const std::int64_t E = embedding_size;
  const std::int64_t H = hidden_size;
  const auto actions_count = static_cast<std::int64_t>(target_vocabulary.size());
  // Per position: the embedding, the BiLSTM output, the projection and the scores (each
  // bounded by a tensor the bundle holds, so the sum cannot overflow).
  const std::int64_t per_position = E + 2 * H + H + actions_count;
  const auto per_pass = static_cast<std::size_t>(
      morphseg_words_per_pass(batch_size, length, per_position, kMaxPassFloats));

  const at::Tensor& embedding = tensor("embedding.weight");
  const at::Tensor& h0 = tensor("encoder.h_0");
  const at::Tensor& c0 = tensor("encoder.c_0");
  const at::Tensor& reduce_weight = tensor("encoder.reduce_dim.weight");
  const at::Tensor& reduce_bias = tensor("encoder.reduce_dim.bias");
  const at::Tensor& classifier_weight = tensor("classifier.1.weight");
  const at::Tensor& classifier_bias = tensor("classifier.1.bias");
  const float* table = embedding.const_data_ptr<float>();

  std::vector<std::string_view> actions(static_cast<std::size_t>(length));
  for (std::size_t first = 0; first < members.size(); first += per_pass) {
    interruption_point();
    const std::span<const std::size_t> pass =
        members.subspan(first, std::min(per_pass, members.size() - first));
    const auto rows = static_cast<std::int64_t>(pass.size());
    c10::InferenceMode guard;
    at::Tensor x = at::empty({rows, length, E}, at::TensorOptions().dtype(at::kFloat));
    float* out = x.mutable_data_ptr<float>();
    for (const std::size_t member : pass) {
      for (const std::int64_t id : words[member].ids) {
        std::copy_n(table + id * E, E, out);
        out += E;
      }
    }
    const std::vector<std::int64_t> lengths(pass.size(), length);
    const LstmRun run = encoder->run(x, lengths, h0, c0);
    at::Tensor projected =
        at::linear(run.output.view({rows * length, 2 * H}), reduce_weight, reduce_bias);
    at::Tensor scores = at::linear(at::gelu(projected), classifier_weight, classifier_bias)
                            .contiguous();
    const float* score = scores.const_data_ptr<float>();
    for (const std::size_t member : pass) {
      for (std::string_view& action : actions) {
        const std::int64_t id = best_action(score, actions_count);
        if (id < 1 || id >= actions_count)
          throw MorphSegModelError(
              "MorphSeg classifier predicted a padding or out-of-range action");
        action = target_vocabulary[static_cast<std::size_t>(id)];
        score += actions_count;
      }
      results[member] = split_morphemes(decode_morphseg_actions(words[member].characters, actions));
    }
  }
}

}  // namespace corvane
