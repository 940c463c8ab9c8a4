#include "models/syntax/tree_decoding.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/errors.h"

namespace corvane {
namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// Releases a vector's memory now, not when its scope ends.
template <typename T>
void release(std::vector<T>& values) {
  std::vector<T>().swap(values);
}

}  // namespace

std::int64_t argmax_row(const std::vector<double>& row) {
  if (row.empty()) throw DepparseModelError("cannot decode an empty score row");
  std::size_t best = 0;
  // A NaN at the start stays the best until a real score compares greater than it, which never
  // happens; so a NaN best is treated as -inf.
  double best_score = std::isnan(row[0]) ? kMinusInfinity : row[0];
  for (std::size_t j = 1; j < row.size(); ++j) {
    if (row[j] > best_score) {
      best = j;
      best_score = row[j];
    }
  }
  return static_cast<std::int64_t>(best);
}

std::vector<PositionSet> find_cycles(const HeadList& heads) {
  const std::size_t n = heads.size();
  // Children lists in increasing order stand for the scan over candidates j with head[j] = v.
  std::vector<std::vector<std::size_t>> children(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::int64_t head = heads[j];
    if (head >= 0 && static_cast<std::size_t>(head) < n)
      children[static_cast<std::size_t>(head)].push_back(j);
  }
  constexpr std::size_t kUnnumbered = static_cast<std::size_t>(-1);
  std::vector<std::size_t> number(n, kUnnumbered), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<std::size_t> stack;
  std::size_t counter = 0;
  std::vector<PositionSet> cycles;

  struct Frame {
    std::size_t position;
    std::size_t next_child;
  };
  std::vector<Frame> frames;
  const auto enter = [&](std::size_t v) {
    number[v] = low[v] = counter++;
    stack.push_back(v);
    on_stack[v] = true;
    frames.push_back({v, 0});
  };
  for (std::size_t start = 0; start < n; ++start) {
    if (number[start] != kUnnumbered) continue;
    enter(start);
    while (!frames.empty()) {
      Frame& frame = frames.back();
      const std::size_t v = frame.position;
      if (frame.next_child < children[v].size()) {
        const std::size_t j = children[v][frame.next_child++];
        if (number[j] == kUnnumbered) {
          enter(j);  // v's scan resumes after j returns
        } else if (on_stack[j]) {
          low[v] = std::min(low[v], number[j]);
        }
        continue;
      }
      frames.pop_back();
      if (!frames.empty()) {
        const std::size_t parent = frames.back().position;
        low[parent] = std::min(low[parent], low[v]);
      }
      if (low[v] != number[v]) continue;
      PositionSet component(n, false);
      std::size_t size = 0;
      while (true) {
        const std::size_t w = stack.back();
        stack.pop_back();
        on_stack[w] = false;
        component[w] = true;
        ++size;
        if (w == v) break;
      }
      if (size >= 2) cycles.push_back(std::move(component));
    }
  }
  return cycles;
}

HeadList chu_liu_edmonds(ScoreMatrix scores) {
  const std::size_t n = scores.size();
  if (n == 0) return {};
  for (std::size_t i = 0; i < n; ++i) scores[i][i] = kMinusInfinity;
  for (double& entry : scores[0]) entry = kMinusInfinity;
  scores[0][0] = 0.0;

  HeadList heads(n);
  for (std::size_t i = 0; i < n; ++i) heads[i] = argmax_row(scores[i]);
  std::vector<PositionSet> cycles = find_cycles(heads);
  if (cycles.empty()) return heads;

  // The last cycle: the one whose smallest position is largest.
  std::vector<std::size_t> members, others;
  for (std::size_t p = 0; p < n; ++p) (cycles.back()[p] ? members : others).push_back(p);
  release(cycles);
  const std::size_t k_count = members.size();
  const std::size_t m_count = others.size();

  std::vector<double> cycle_score(k_count);
  double total = 0.0;
  for (std::size_t k = 0; k < k_count; ++k) {
    cycle_score[k] = scores[members[k]][static_cast<std::size_t>(heads[members[k]])];
    total += cycle_score[k];
  }

  // For each outside position l: the member that best takes r[l] as its head (b), and the member
  // that best heads r[l] (a). The tables Hd and Dp are walked column by column and never stored
  // whole.
  std::vector<std::size_t> best_dependent(m_count), best_head(m_count);
  std::vector<double> as_dependent(m_count), as_head(m_count);
  std::vector<double> dependent_row(k_count);
  for (std::size_t l = 0; l < m_count; ++l) {
    // As in argmax_row: the lowest member among equal maxima, and a NaN never wins.
    std::size_t best = 0;
    double best_score = kMinusInfinity;
    double best_value = 0.0;
    for (std::size_t k = 0; k < k_count; ++k) {
      const double score = (scores[members[k]][others[l]] - cycle_score[k]) + total;
      if (k == 0 || score > best_score) {
        best = k;
        best_score = std::isnan(score) ? kMinusInfinity : score;
        best_value = score;
      }
    }
    best_dependent[l] = best;
    as_dependent[l] = best_value;
    for (std::size_t k = 0; k < k_count; ++k) dependent_row[k] = scores[others[l]][members[k]];
    best_head[l] = static_cast<std::size_t>(argmax_row(dependent_row));
    as_head[l] = dependent_row[best_head[l]];
  }
  release(dependent_row);
  release(cycle_score);

  ScoreMatrix contracted(m_count + 1, std::vector<double>(m_count + 1, 0.0));
  for (std::size_t k = 0; k < m_count; ++k) {
    for (std::size_t l = 0; l < m_count; ++l) contracted[k][l] = scores[others[k]][others[l]];
    contracted[k][m_count] = as_head[k];
  }
  for (std::size_t l = 0; l < m_count; ++l) contracted[m_count][l] = as_dependent[l];
  // This level's matrix goes before the next level runs.
  release(scores);
  release(as_head);
  release(as_dependent);

  const HeadList solved = chu_liu_edmonds(std::move(contracted));

  HeadList expanded(n, -1);
  for (std::size_t l = 0; l < m_count; ++l) {
    const auto t = static_cast<std::size_t>(solved[l]);
    expanded[others[l]] = t < m_count ? static_cast<std::int64_t>(others[t])
                                      : static_cast<std::int64_t>(members[best_head[l]]);
  }
  for (const std::size_t member : members) expanded[member] = heads[member];
  const auto h = static_cast<std::size_t>(solved[m_count]);
  expanded[members[best_dependent[h]]] = static_cast<std::int64_t>(others[h]);
  return expanded;
}

HeadList decode_single_root(ScoreMatrix scores) {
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
  if (!any_finite) throw DepparseModelError("dependency scores contain no finite value");
  const double penalty = static_cast<double>(n) * smallest;
  for (auto& row : scores) row[0] = penalty + row[0];

  HeadList heads = chu_liu_edmonds(std::move(scores));
  std::size_t roots = 0;
  for (std::size_t i = 1; i < heads.size(); ++i) roots += heads[i] == 0 ? 1 : 0;
  if (roots != 1)
    throw DepparseModelError("single-root dependency decoding did not produce one root");
  return heads;
}

}  // namespace corvane
