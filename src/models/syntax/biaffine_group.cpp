#include "models/syntax/biaffine_group.h"

#include <algorithm>

#include <ATen/ops/add.h>
#include <ATen/ops/bmm.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/ones.h>

#include "models/shared/largest_score.h"

namespace corvane {
namespace {

// Rows are scored in chunks so that the intermediate product [rows, classes × (b + 1)] stays
// small whatever the batch.
constexpr std::int64_t kChunkElements = std::int64_t{1} << 22;

at::Tensor with_ones(const at::Tensor& x) {
  return at::cat({x, at::ones({x.size(0), 1}, x.options())}, 1);
}

}  // namespace

BiaffineGroup::BiaffineGroup(std::span<const at::Tensor> weights,
                             std::span<const at::Tensor> biases) {
  bounds_.push_back(0);
  for (const at::Tensor& weight : weights) bounds_.push_back(bounds_.back() + weight.size(0));
  if (weights.empty()) return;
  right_width_ = weights[0].size(2);
  const at::Tensor all = at::cat(std::vector<at::Tensor>(weights.begin(), weights.end()), 0);
  // [classes, a + 1, b + 1] -> [a + 1, classes × (b + 1)]: a row of A times this matrix gives,
  // for every class, the vector that meets B's row.
  stacked_ = all.permute({1, 0, 2}).contiguous().view({all.size(1), -1});
  bias_ = at::cat(std::vector<at::Tensor>(biases.begin(), biases.end()), 0);
}

at::Tensor BiaffineGroup::scores(const at::Tensor& a, const at::Tensor& b) const {
  const std::int64_t rows = a.size(0);
  const std::int64_t classes = bounds_.back();
  const at::Tensor left = with_ones(a);
  const at::Tensor right = with_ones(b);
  const std::int64_t chunk =
      std::max<std::int64_t>(1, kChunkElements / std::max<std::int64_t>(1, classes * right_width_));
  std::vector<at::Tensor> pieces;
  if (rows == 0) return at::empty({0, classes}, bias_.options());
  for (std::int64_t first = 0; first < rows; first += chunk) {
    const std::int64_t count = std::min(chunk, rows - first);
    const at::Tensor partial =
        at::mm(left.narrow(0, first, count), stacked_).view({count, classes, right_width_});
    pieces.push_back(at::bmm(partial, right.narrow(0, first, count).unsqueeze(2)).squeeze(2));
  }
  const at::Tensor product = pieces.size() == 1 ? pieces[0] : at::cat(pieces, 0);
  return at::add(product, bias_);
}

std::vector<std::int64_t> BiaffineGroup::choose(const at::Tensor& a, const at::Tensor& b) const {
  if (size() == 0) return {};
  return largest_score_indices(scores(a, b), bounds_);
}

}  // namespace corvane
