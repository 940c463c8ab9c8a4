// The exact-pieces classifier: for every character of a token, whether a new word begins there.
// The token's characters are kept exactly; the classifier only inserts spaces.
#include <algorithm>
#include <string>
#include <vector>

#include <ATen/ops/embedding.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/gt.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/relu.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"
#include "models/shared/model_assets.h"
#include "models/shared/torch_errors.h"
#include "models/text/mwt_model.h"

namespace corvane {

at::Tensor MWTPlan::Impl::split_flags(const at::Tensor& ids,
                                      std::span<const std::int64_t> lengths) const {
  c10::InferenceMode guard;
  const at::Tensor encoded = encoder->run(at::embedding(embedding, ids), lengths).output;
  const at::Tensor scores = at::linear(
      at::relu(at::linear(encoded, hidden_weight, hidden_bias)), split_weight, split_bias);
  // Strictly greater: a tie, or a NaN score, is no split.
  return at::gt(scores.select(2, 1), scores.select(2, 0)).contiguous();
}

std::string MWTPlan::Impl::expand_exact_pieces(const std::string& token) const {
  return expand_exact_pieces_many({token})[0];
}

std::vector<std::string> MWTPlan::Impl::expand_exact_pieces_many(
    const std::vector<std::string>& tokens) const {
  // One padded batch: the recurrence runs each row over its own length only, so a row's
  // decisions are those of the token alone.
  std::vector<std::vector<std::string>> characters(tokens.size());
  std::size_t longest = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    characters[i] = split_code_points(tokens[i]);
    longest = std::max(longest, characters[i].size());
  }
  const std::size_t steps = longest + 2;
  std::vector<std::int64_t> ids(tokens.size() * steps, 0);
  std::vector<std::int64_t> lengths(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::int64_t* row = ids.data() + i * steps;
    row[0] = kStart;
    for (std::size_t c = 0; c < characters[i].size(); ++c) {
      const auto found = unit2id.find(characters[i][c]);
      row[c + 1] = found == unit2id.end() ? 1 : found->second;
    }
    row[characters[i].size() + 1] = kEnd;
    lengths[i] = static_cast<std::int64_t>(characters[i].size() + 2);
  }
  const at::Tensor flags = with_torch_errors_as<MWTModelError>([&] {
    const at::Tensor id_rows = at::from_blob(
        ids.data(), {static_cast<std::int64_t>(tokens.size()), static_cast<std::int64_t>(steps)},
        at::kLong);
    return split_flags(id_rows, lengths);
  });
  const bool* flag = flags.data_ptr<bool>();
  std::vector<std::string> results(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const bool* row_flags = flag + i * steps;
    std::string text;
    text.reserve(tokens[i].size() + characters[i].size());
    for (std::size_t c = 0; c < characters[i].size(); ++c) {
      if (row_flags[c + 1]) text += ' ';
      text += characters[i][c];
    }
    const std::size_t first = text.find_first_not_of(' ');
    if (first != std::string::npos)
      results[i] = text.substr(first, text.find_last_not_of(' ') - first + 1);
  }
  return results;
}

}  // namespace corvane
