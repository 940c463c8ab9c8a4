/*
 * Solves a square score matrix where row i holds dependent i's score for each head and position 0
 * is the root, by recursive cycle contraction. level_by_level_single_root lowers every root-column
 * score, calls the arborescence function and then checks the root count. Both take the matrix by
 * value and change only their own copy. Each level uses argmax_row and find_cycles and contracts
 * the last cycle returned.
 */
#pragma once

// The maximum spanning arborescence by levels, as the decoder is described: each level takes
// the greedy heads afresh, contracts the cycle whose smallest position is largest into a node
// placed after every other, builds the smaller matrix whole and solves it recursively. O(N^3),
// for tests: the fast decoder must give the same trees, ties and NaN scores included.

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "models/syntax/tree_decoding.h"

namespace corvane::testing {

inline HeadList level_by_level_arborescence(ScoreMatrix scores) {
  constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
  const std::size_t n = scores.size();
  if (n == 0) return {};
  // Self-loops are barred, and the root's row is cleared except its own entry, so argmax_row gives
  // the root itself as its head.
  for (std::size_t i = 0; i < n; ++i) scores[i][i] = kMinusInfinity;
  for (double& entry : scores[0]) entry = kMinusInfinity;
  scores[0][0] = 0.0;

  HeadList heads(n);
  for (std::size_t i = 0; i < n; ++i) heads[i] = argmax_row(scores[i]);
  const std::vector<PositionSet> cycles = find_cycles(heads);
  if (cycles.empty()) return heads;

  std::vector<std::size_t> members, others;
  // others keeps increasing order, and the contracted node takes index m_count, after all of them.
  for (std::size_t p = 0; p < n; ++p) (cycles.back()[p] ? members : others).push_back(p);
  const std::size_t k_count = members.size();
  const std::size_t m_count = others.size();

  std::vector<double> cycle_score(k_count);
  double total = 0.0;
  for (std::size_t k = 0; k < k_count; ++k) {
    cycle_score[k] = scores[members[k]][static_cast<std::size_t>(heads[members[k]])];
    total += cycle_score[k];
  }
  std::vector<std::size_t> best_dependent(m_count), best_head(m_count);
  ScoreMatrix contracted(m_count + 1, std::vector<double>(m_count + 1, 0.0));
  for (std::size_t l = 0; l < m_count; ++l) {
    std::size_t best = 0;
    double best_score = kMinusInfinity;
    double best_value = 0.0;
    for (std::size_t k = 0; k < k_count; ++k) {
      // This is the cycle's total with member k's cycle arc swapped for head others[l]: with cycle
      // arcs -1 and -2 and this arc -4 into member 0, the result is -4 + 1 - 3 = -6.
      const double score = (scores[members[k]][others[l]] - cycle_score[k]) + total;
      // Case k == 0 seeds the choice even when the score is NaN. A NaN is stored for comparison as
      // -inf, so any later finite score replaces it, while later NaNs fail the > test.
      if (k == 0 || score > best_score) {
        best = k;
        best_score = std::isnan(score) ? kMinusInfinity : score;
        best_value = score;
      }
    }
    best_dependent[l] = best;
    contracted[m_count][l] = best_value;
    std::vector<double> dependent_row(k_count);
    for (std::size_t k = 0; k < k_count; ++k) dependent_row[k] = scores[others[l]][members[k]];
    // When the contracted node is the head of others[l], that head is the member chosen here.
    best_head[l] = static_cast<std::size_t>(argmax_row(dependent_row));
    contracted[l][m_count] = dependent_row[best_head[l]];
    for (std::size_t j = 0; j < m_count; ++j) contracted[l][j] = scores[others[l]][others[j]];
  }
  const HeadList solved = level_by_level_arborescence(std::move(contracted));

  HeadList expanded(n, -1);
  for (std::size_t l = 0; l < m_count; ++l) {
    // A solved head below m_count maps back to a position outside the cycle; m_count means the
    // member chosen above.
    const auto t = static_cast<std::size_t>(solved[l]);
    expanded[others[l]] = t < m_count ? static_cast<std::int64_t>(others[t])
                                      : static_cast<std::int64_t>(members[best_head[l]]);
  }
  for (const std::size_t member : members) expanded[member] = heads[member];
  // The contracted node's own head h decides which member leaves the cycle to attach outside it.
  const auto h = static_cast<std::size_t>(solved[m_count]);
  expanded[members[best_dependent[h]]] = static_cast<std::int64_t>(others[h]);
  return expanded;
}

// The single-root rule over the level-by-level decoder; the errors carry the decoder's texts.
inline HeadList level_by_level_single_root(ScoreMatrix scores) {
  const std::size_t n = scores.size();
  bool any_finite = false;
  double smallest = 0.0;
  for (const auto& row : scores) {
    for (const double entry : row) {
      if (!std::isfinite(entry)) continue;
      if (!any_finite || entry < smallest) smallest = entry;
      any_finite = true;
    }
  }
  if (!any_finite) throw std::runtime_error("dependency scores contain no finite value");
  // Every root-column score gets n times the smallest finite entry added; with n = 4 and smallest
  // -2, each root score drops by 8.
  const double penalty = static_cast<double>(n) * smallest;
  for (auto& row : scores) row[0] = penalty + row[0];
  HeadList heads = level_by_level_arborescence(std::move(scores));
  std::size_t roots = 0;
  // Position 0 is skipped because its head is itself.
  for (std::size_t i = 1; i < heads.size(); ++i) roots += heads[i] == 0 ? 1 : 0;
  if (roots != 1)
    throw std::runtime_error("single-root dependency decoding did not produce one root");
  return heads;
}

}  // namespace corvane::testing
