// The tagger's heads over encoded word rows: UPOS from a two-layer classifier, then XPOS and the
// feature columns from biaffine classifiers whose second input is the predicted UPOS's
// embedding. Only the largest raw score counts (no softmax). FEATS lists its pairs by name
// without regard to case, the order treebanks require, not in the model's column order.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include <ATen/ops/linear.h>
#include <ATen/ops/relu.h>

#include "core/errors.h"
#include "core/unicode_case.h"
#include "models/shared/largest_score.h"
#include "models/syntax/pos_model.h"

namespace corvane {
namespace {

// The id that marks an empty column (no value) in the composite XPOS and feature columns.
constexpr std::int64_t kEmptyUnit = 2;

bool within(std::int64_t id, const std::vector<std::string>& units) {
  return id >= 0 && id < static_cast<std::int64_t>(units.size());
}

}  // namespace

std::vector<std::size_t> POSPlan::Impl::feats_order(const std::vector<FeatureColumn>& columns) {
  // Every pair starts with its name and "=", so the name followed by "=" decides the order of
  // two pairs (a name before a longer name it begins: "Gender=" before "Gender[psor]=", but
  // "Ab1=" before "Ab="); names equal but for case keep the model's order.
  std::vector<std::string> keys;
  keys.reserve(columns.size());
  for (const FeatureColumn& column : columns) keys.push_back(unicode_lower(column.name) + "=");
  std::vector<std::size_t> order(columns.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

std::vector<POSPrediction> POSPlan::Impl::decode_heads(const at::Tensor& rows) const {
  const std::int64_t count = rows.size(0);
  const at::Tensor upos_hidden = at::relu(at::linear(rows, upos_hidden_weight, upos_hidden_bias));
  const std::int64_t upos_bounds[] = {0, static_cast<std::int64_t>(upos_units.size())};
  std::vector<std::int64_t> upos_ids =
      largest_score_indices(at::linear(upos_hidden, upos_weight, upos_bias), upos_bounds);
  // The ids are checked before they pick rows of the tag embedding, so that a classifier
  // without classes reports itself rather than an indexing failure.
  for (const std::int64_t id : upos_ids)
    if (!within(id, upos_units)) throw POSModelError("POS classifier produced an invalid id");

  const at::Tensor xpos_hidden = at::relu(at::linear(rows, xpos_hidden_weight, xpos_hidden_bias));
  const at::Tensor feats_hidden =
      at::relu(at::linear(rows, feats_hidden_weight, feats_hidden_bias));
  // The biaffine classifiers' second input is the predicted UPOS's row of the tag embedding.
  const std::vector<std::int64_t> xpos_ids =
      xpos_classifiers.choose(xpos_hidden, upos_ids, upos_embedding);
  const std::vector<std::int64_t> feats_ids =
      feats_classifiers.choose(feats_hidden, upos_ids, upos_embedding);
  const std::size_t xpos_columns = xpos_classifiers.size();
  const std::size_t feats_columns = feats_classifiers.size();

  std::vector<POSPrediction> predictions;
  predictions.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    POSPrediction prediction;
    prediction.upos = upos_units[static_cast<std::size_t>(upos_ids[i])];

    const std::int64_t* xpos = xpos_ids.data() + i * xpos_columns;
    if (composite_xpos) {
      for (std::size_t k = 0; k < xpos_columns; ++k) {
        if (xpos[k] == kEmptyUnit) continue;
        if (!within(xpos[k], composite_xpos_units[k]))
          throw POSModelError("composite XPOS classifier produced an invalid id");
        if (!prediction.xpos.empty()) prediction.xpos.append(xpos_separator);
        prediction.xpos.append(composite_xpos_units[k][static_cast<std::size_t>(xpos[k])]);
      }
      if (prediction.xpos.empty()) prediction.xpos.push_back('_');
    } else {
      if (!within(xpos[0], xpos_units))
        throw POSModelError("XPOS classifier produced an invalid id");
      prediction.xpos = xpos[0] == kEmptyUnit && xpos_ignore
                            ? "_"
                            : xpos_units[static_cast<std::size_t>(xpos[0])];
    }

    const std::int64_t* feats = feats_ids.data() + i * feats_columns;
    for (const std::size_t j : feats_written_order) {
      if (feats[j] == kEmptyUnit) continue;
      const FeatureColumn& column = feature_columns[j];
      if (!within(feats[j], column.units))
        throw POSModelError("feature classifier produced an invalid id");
      if (!prediction.feats.empty()) prediction.feats.push_back('|');
      prediction.feats.append(column.name).push_back('=');
      prediction.feats.append(column.units[static_cast<std::size_t>(feats[j])]);
    }
    if (prediction.feats.empty()) prediction.feats.push_back('_');
    predictions.push_back(std::move(prediction));
  }
  return predictions;
}

}  // namespace corvane
