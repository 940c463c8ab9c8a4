/*
 * Picks one class per group for each input row with a bilinear score whose right side is fixed by
 * the row's tag. The constructor stacks every group's weights along the class axis and keeps the
 * group bounds. It precomputes each tag's contraction with the table when that fits the budget.
 * choose then sorts rows by tag and scores each tag's rows in one product plus bias. It takes each
 * group's best index within its bounds.
 */
#include "models/syntax/biaffine_group.h"

#include <algorithm>
#include <numeric>

#include <ATen/ops/addmm.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/index_select.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/mv.h>
#include <ATen/ops/ones.h>

#include "models/shared/largest_score.h"

namespace corvane {
namespace {

// Appends a ones column, so the last weight entry of each class acts as a bias term in the
// product.
at::Tensor with_ones(const at::Tensor& x) {
  return at::cat({x, at::ones({x.size(0), 1}, x.options())}, 1);
}

}  // namespace

BiaffineGroup::BiaffineGroup(std::span<const at::Tensor> weights,
                             std::span<const at::Tensor> biases, const at::Tensor& table,
                             std::int64_t budget) {
  bounds_.push_back(0);
  // Prefix sums of class counts: groups of 3 and 5 classes give 0, 3, 8, so group g owns score
  // columns bounds_[g] to bounds_[g+1].
  for (const at::Tensor& weight : weights) bounds_.push_back(bounds_.back() + weight.size(0));
  if (weights.empty()) return;
  left_width_ = weights[0].size(1);
  const at::Tensor all = at::cat(std::vector<at::Tensor>(weights.begin(), weights.end()), 0);
  weights_ = all.reshape({-1, all.size(2)}).contiguous();
  bias_ = at::cat(std::vector<at::Tensor>(biases.begin(), biases.end()), 0);

  // [tags, b + 1] × [b + 1, classes × (a + 1)]: every tag's contraction in one product.
  const std::int64_t tags = table.size(0);
  std::int64_t size = 0;
  // The precomputed tensor holds tags times stacked weight rows entries; on overflow or above
  // budget contractions_ stays undefined, and contracted() computes one tag at a time.
  if (!__builtin_mul_overflow(tags, weights_.size(0), &size) && size <= budget) {
    const at::Tensor rows = at::cat({table, at::ones({tags, 1}, table.options())}, 1);
    contractions_ =
        at::mm(rows, weights_.t()).view({tags, bounds_.back(), left_width_}).contiguous();
  }
}

at::Tensor BiaffineGroup::contracted(const at::Tensor& table, std::int64_t tag) const {
  if (contractions_.defined()) return contractions_.select(0, tag);
  // The same contraction for one tag: the table row with a trailing one, multiplied by the stacked
  // weights.
  const at::Tensor row = at::cat({table.select(0, tag), at::ones({1}, table.options())});
  return at::mv(weights_, row).view({bounds_.back(), left_width_});
}

std::vector<std::int64_t> BiaffineGroup::choose(const at::Tensor& left,
                                                std::span<const std::int64_t> tags,
                                                const at::Tensor& table) const {
  const std::size_t groups = size();
  // One id per group for every row, row-major by input row.
  std::vector<std::int64_t> chosen(tags.size() * groups);
  if (groups == 0 || tags.empty()) return chosen;
  const at::Tensor rows = with_ones(left);

  // Rows grouped by tag, each group in row order.
  std::vector<std::int64_t> order(tags.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so rows of one tag keep input order, and each tag is contracted only once.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t x, std::int64_t y) { return tags[x] < tags[y]; });
  for (std::size_t first = 0; first < order.size();) {
    const std::int64_t tag = tags[static_cast<std::size_t>(order[first])];
    std::size_t last = first + 1;
    while (last < order.size() && tags[static_cast<std::size_t>(order[last])] == tag) ++last;
    const auto count = static_cast<std::int64_t>(last - first);

    const at::Tensor members =
        at::index_select(rows, 0, at::from_blob(order.data() + first, {count}, at::kLong));
    // Each member row against every stacked class gives a [count, total classes] matrix, plus
    // bias.
    const at::Tensor scores = at::addmm(bias_, members, contracted(table, tag).t());
    const std::vector<std::int64_t> ids = largest_score_indices(scores, bounds_);
    for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k) {
      const auto row = static_cast<std::size_t>(order[first + k]);
      // ids hold groups entries per member row in sorted order; they go back to the row's input
      // position.
      std::copy_n(ids.begin() + static_cast<std::ptrdiff_t>(k * groups), groups,
                  chosen.begin() + static_cast<std::ptrdiff_t>(row * groups));
    }
    first = last;
  }
  return chosen;
}

}  // namespace corvane
