// Arc and relation scores from encoded rows: deep biaffine scorers, the optional linearization
// and distance terms, masking, and batched scoring under a budget of rows.
#include <algorithm>
#include <limits>
#include <vector>

#include <ATen/ops/abs.h>
#include <ATen/ops/add.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/div.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/eye.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/log.h>
#include <ATen/ops/log_sigmoid.h>
#include <ATen/ops/log_softmax.h>
#include <ATen/ops/logical_not.h>
#include <ATen/ops/logsumexp.h>
#include <ATen/ops/bmm.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/mul.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/relu.h>
#include <ATen/ops/sign.h>
#include <ATen/ops/softplus.h>
#include <ATen/ops/sub.h>
#include <ATen/ops/zeros.h>

#include "core/call_interruption.h"
#include "core/errors.h"
#include "models/syntax/depparse_model.h"
#include "models/syntax/sentence_batches.h"

namespace corvane {
namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

}  // namespace

DepparsePlan::Impl::BiaffineProjections DepparsePlan::Impl::project(
    const DeepBiaffineWeights& scorer, const at::Tensor& x) const {
  const at::Tensor ones = at::ones({x.size(0), x.size(1), 1}, x.options());
  return {at::cat({at::relu(at::linear(x, scorer.w1, scorer.b1)), ones}, 2),
          at::cat({at::relu(at::linear(x, scorer.w2, scorer.b2)), ones}, 2)};
}

at::Tensor DepparsePlan::Impl::biaffine_block(const DeepBiaffineWeights& scorer,
                                              const BiaffineProjections& projections,
                                              std::int64_t first, std::int64_t count) const {
  const at::Tensor dependents = projections.dependents.narrow(1, first, count).contiguous();
  const std::int64_t batch = dependents.size(0);
  const std::int64_t length = projections.heads.size(1);
  const std::int64_t width = scorer.bilinear.size(0);
  const std::int64_t outputs = scorer.bilinear.size(2);
  // T[b, i, o, q] = sum_p A[b, i, p] W[p, q, o]: one product of every dependent row with the
  // weights laid out [p, (o, q)], whose result is already [B, (i, o), q]; then one product per
  // sentence S[b, (i, o), j] = sum_q T[b, (i, o), q] C[b, j, q]. The result is that tensor seen
  // as [B, count, L, O], without a copy to reorder it; its readers follow the strides.
  const at::Tensor left =
      at::mm(dependents.view({batch * count, width}),
             scorer.bilinear_by_output.view({width, outputs * width}))
          .view({batch, count * outputs, width});
  at::Tensor scores =
      at::bmm(left, projections.heads.transpose(1, 2)).view({batch, count, outputs, length});
  scores.add_(scorer.bias.view({outputs, 1}));
  return scores.transpose(2, 3);
}

at::Tensor DepparsePlan::Impl::deep_biaffine(const DeepBiaffineWeights& scorer,
                                             const at::Tensor& x) const {
  return biaffine_block(scorer, project(scorer, x), 0, x.size(1));
}

at::Tensor DepparsePlan::Impl::arc_scores(const at::Tensor& x, const at::Tensor& mask) const {
  const std::int64_t length = x.size(1);
  at::Tensor unlabeled = deep_biaffine(unlabeled_scorer, x).squeeze(3);

  if (linearization || distance) {
    const at::Tensor positions = at::arange(length, at::kLong);
    const at::Tensor offsets = at::sub(positions.unsqueeze(0), positions.unsqueeze(1));  // j - i
    if (linearization) {
      // The linearization term: how sure the model is that the head lies on that side.
      const at::Tensor g = deep_biaffine(linearization_scorer, x).squeeze(3);
      unlabeled = at::add(unlabeled, at::log_sigmoid(at::mul(g, at::sign(offsets).to(at::kFloat))));
    }
    if (distance) {
      // The distance term: a penalty that grows with the gap between the predicted distance
      // and the actual one.
      const at::Tensor d = deep_biaffine(distance_scorer, x).squeeze(3);
      const at::Tensor predicted = at::add(at::softplus(d, 1, 20), 1);
      const at::Tensor gap = at::sub(at::abs(offsets).to(at::kFloat), predicted);
      unlabeled = at::sub(unlabeled, at::log(at::add(at::div(at::mul(gap, gap), 2), 1)));
    }
  }
  // No position heads itself; positions outside a sentence head nothing.
  unlabeled = unlabeled.masked_fill(at::eye(length, at::kBool), kMinusInfinity);
  if (mask.defined()) {
    if (mask.dim() != 2 || mask.size(0) != x.size(0) || mask.size(1) != length)
      throw DepparseModelError("depparse padding mask does not match encoded input");
    unlabeled = unlabeled.masked_fill(at::logical_not(mask).unsqueeze(1), kMinusInfinity);
  }
  return at::log_softmax(unlabeled, 2);
}

at::Tensor DepparsePlan::Impl::relation_block(const BiaffineProjections& projections,
                                              std::int64_t first, std::int64_t count) const {
  at::Tensor scores = biaffine_block(deprel_scorer, projections, first, count);
  scores.sub_(at::logsumexp(scores, {3}, /*keepdim=*/true));
  return scores;
}

SentenceScores DepparsePlan::Impl::score_sentence(
    const std::vector<DepparseWordInput>& words) const {
  const std::vector<at::Tensor> encoded{encode_sentence(words)};
  const std::vector<std::vector<DepparseWordInput>> sentences{words};
  return std::move(score_batch(encoded, sentences).front());
}

std::vector<SentenceScores> DepparsePlan::Impl::score_batch(
    const std::vector<at::Tensor>& encoded,
    std::span<const std::vector<DepparseWordInput>> sentences,
    bool keep_relation_scores) const {
  if (encoded.size() != sentences.size())
    throw DepparseModelError("depparse encoded and sentence batches must have equal lengths");
  std::vector<SentenceScores> scores(sentences.size());
  std::vector<std::int64_t> rows(sentences.size(), 0);
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    if (sentences[i].empty()) continue;
    const at::Tensor& matrix = encoded[i];
    const auto expected = static_cast<std::int64_t>(sentences[i].size()) + 1;
    if (!matrix.defined() || matrix.dim() != 3 || matrix.size(0) != 1 ||
        matrix.size(1) != expected)
      throw DepparseModelError("depparse encoded sentence length does not match its words");
    rows[i] = expected;
  }
  for (const auto& batch :
       length_sorted_batches(rows, SentenceBatchLimits{.max_positions = batch_size})) {
    interruption_point();
    const auto count = static_cast<std::int64_t>(batch.size());
    const std::int64_t length = rows[batch[0]];
    const at::Tensor& first = encoded[batch[0]];
    at::Tensor x;
    at::Tensor mask;
    if (count == 1) {
      x = first;  // a batch of one needs neither padding nor a mask
    } else {
      x = at::zeros({count, length, first.size(2)}, first.options());
      mask = at::zeros({count, length}, at::kBool);
      for (std::int64_t j = 0; j < count; ++j) {
        const std::int64_t n = rows[batch[static_cast<std::size_t>(j)]];
        x[j].narrow(0, 0, n).copy_(encoded[batch[static_cast<std::size_t>(j)]][0]);
        mask[j].narrow(0, 0, n).fill_(true);
      }
    }
    {
      const at::Tensor arcs = arc_scores(x, mask);
      for (std::int64_t j = 0; j < count; ++j) {
        const std::size_t i = batch[static_cast<std::size_t>(j)];
        const std::int64_t n = rows[i];
        // The decoder reads 32-bit floats, whatever element type the bundle's weights have. A
        // sentence that shares its batch takes a compact copy of its block, so that the batch's
        // tensors go when the batch is done.
        const at::Tensor own =
            arcs[j].narrow(0, 0, n).narrow(1, 0, n).unsqueeze(0).to(at::kFloat);
        scores[i].arcs = count == 1 ? own : own.contiguous();
        scores[i].relations = RelationSummary(relation_groups, static_cast<std::size_t>(n));
        if (keep_relation_scores)
          scores[i].relation_scores = at::empty(
              {1, n, n, deprel_scorer.bilinear.size(2)}, at::TensorOptions(at::kFloat));
      }
    }
    // The relation scores of a long sentence are the scorer's largest tensor (N^2 x R): they are
    // computed a block of dependents at a time and only their summary is kept.
    const BiaffineProjections projections = project(deprel_scorer, x);
    for (std::int64_t start = 0; start < length; start += kRelationBlock) {
      const std::int64_t taken = std::min(kRelationBlock, length - start);
      const at::Tensor block = relation_block(projections, start, taken).to(at::kFloat);
      const float* data = block.const_data_ptr<float>();
      const std::int64_t sentence_stride = block.stride(0), dependent_stride = block.stride(1),
                         head_stride = block.stride(2), class_stride = block.stride(3);
      for (std::int64_t j = 0; j < count; ++j) {
        SentenceScores& own = scores[batch[static_cast<std::size_t>(j)]];
        const std::int64_t n = rows[batch[static_cast<std::size_t>(j)]];
        const std::int64_t dependents = std::min(taken, n - start);
        for (std::int64_t d = 0; d < dependents; ++d)
          for (std::int64_t h = 0; h < n; ++h)
            own.relations.add(static_cast<std::size_t>(start + d), static_cast<std::size_t>(h),
                              data + j * sentence_stride + d * dependent_stride +
                                  h * head_stride,
                              class_stride);
        if (own.relation_scores.defined() && dependents > 0)
          own.relation_scores[0].narrow(0, start, dependents).copy_(
              block[j].narrow(0, 0, dependents).narrow(1, 0, n));
      }
    }
  }
  return scores;
}

}  // namespace corvane
