// The exact-pieces classifier: for every character of a token, whether a new word begins there.
// The token's characters are kept exactly; the classifier only inserts spaces.
#include <map>
#include <string>
#include <vector>

#include <ATen/ops/embedding.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/gt.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/lstm.h>
#include <ATen/ops/relu.h>
#include <c10/core/InferenceMode.h>

#include "core/errors.h"
#include "models/shared/model_assets.h"
#include "models/shared/torch_errors.h"
#include "models/text/mwt_model.h"

namespace corvane {

at::Tensor MWTPlan::Impl::encode(const at::Tensor& embedded) const {
  const std::int64_t rows = embedded.size(0);
  at::Tensor h0 = initial_states[0];
  at::Tensor c0 = initial_states[1];
  if (rows != 1) {
    h0 = h0.expand({-1, rows, -1}).contiguous();
    c0 = c0.expand({-1, rows, -1}).contiguous();
  }
  return std::get<0>(at::lstm(embedded, {h0, c0}, encoder_params, /*has_biases=*/true, num_layers,
                              /*dropout=*/0.0, /*train=*/false, /*bidirectional=*/true,
                              /*batch_first=*/true));
}

at::Tensor MWTPlan::Impl::split_flags(const at::Tensor& ids) const {
  c10::InferenceMode guard;
  const at::Tensor encoded = encode(at::embedding(embedding, ids));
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
  // Tokens of one length run as one batch: no row carries padding through the recurrence.
  std::vector<std::vector<std::string>> characters(tokens.size());
  std::map<std::size_t, std::vector<std::size_t>> by_length;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    characters[i] = split_code_points(tokens[i]);
    by_length[characters[i].size()].push_back(i);
  }
  std::vector<std::string> results(tokens.size());
  for (const auto& [length, rows] : by_length) {
    const auto steps = static_cast<std::int64_t>(length + 2);
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size() * (length + 2));
    for (std::size_t row : rows) {
      ids.push_back(kStart);
      for (const std::string& character : characters[row]) {
        const auto found = unit2id.find(character);
        ids.push_back(found == unit2id.end() ? 1 : found->second);
      }
      ids.push_back(kEnd);
    }
    const at::Tensor flags = with_torch_errors_as<MWTModelError>([&] {
      return split_flags(at::from_blob(ids.data(), {static_cast<std::int64_t>(rows.size()), steps},
                                       at::kLong));
    });
    const bool* flag = flags.data_ptr<bool>();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const bool* row_flags = flag + r * static_cast<std::size_t>(steps);
      std::string text;
      text.reserve(tokens[rows[r]].size() + length);
      for (std::size_t c = 0; c < length; ++c) {
        if (row_flags[c + 1]) text += ' ';
        text += characters[rows[r]][c];
      }
      const std::size_t first = text.find_first_not_of(' ');
      results[rows[r]] =
          first == std::string::npos ? std::string()
                                     : text.substr(first, text.find_last_not_of(' ') - first + 1);
    }
  }
  return results;
}

}  // namespace corvane
