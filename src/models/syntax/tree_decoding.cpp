/*
 * Decodes dependency trees from square arc-score matrices. ArcScoreTable prepares one matrix once:
 * a transposed copy, per-row maxima and per-row smallest finite entries. Each decoding fills
 * scratch buffers (root column, row maxima adjusted for replaced rows, replacement pointers) and
 * hands them as an ArcGraph to the ArborescenceSolver. The single-root form adds size times the
 * smallest finite score to every root entry, then checks that exactly one dependent got head 0.
 * argmax_row and find_cycles are standalone helpers over one score row and one head list.
 */
#include "models/syntax/tree_decoding.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/errors.h"

namespace corvane {
namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The smallest finite entry, the first of equal ones (+inf when none is finite).
template <typename T>
double smallest_finite(const T* row, std::size_t size) {
  double smallest = kInfinity;
  for (std::size_t j = 0; j < size; ++j) {
    // Infinite and NaN entries are skipped; for example, {-inf, 3, NaN, 2} gives 2.
    const double entry = row[j];
    if (std::isfinite(entry) && (smallest == kInfinity || entry < smallest)) smallest = entry;
  }
  return smallest;
}

// Copies the nested matrix into a row-major buffer that the table owns. Every row must hold at
// least size entries, since scores[i][j] is read unchecked.
ArcScoreTable<double> table_of(const ScoreMatrix& scores) {
  const std::size_t size = scores.size();
  std::vector<double> rows(size * size);
  for (std::size_t i = 0; i < size; ++i)
    for (std::size_t j = 0; j < size; ++j) rows[i * size + j] = scores[i][j];
  return ArcScoreTable<double>(size, std::move(rows));
}

}  // namespace

std::int64_t argmax_row(const std::vector<double>& row) {
  if (row.empty()) throw DepparseModelError("cannot decode an empty score row");
  std::size_t best = 0;
  // A NaN at the start stays the best until a real score compares greater than it, which never
  // happens; so a NaN best is treated as -inf.
  double best_score = std::isnan(row[0]) ? kMinusInfinity : row[0];
  for (std::size_t j = 1; j < row.size(); ++j) {
    // For example, {NaN, -2, 7, 7} starts at -inf, moves to 1, then to 2, and stays at 2 because
    // the second 7 is not greater.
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
  // A head that is negative or not below n adds no edge, so such a position lies on no cycle.
  for (std::size_t j = 0; j < n; ++j) {
    const std::int64_t head = heads[j];
    if (head >= 0 && static_cast<std::size_t>(head) < n)
      children[static_cast<std::size_t>(head)].push_back(j);
  }
  // Tarjan's strongly connected components: number is the visit order and low the smallest number
  // reachable from a position still on the stack. Since each position has one head, every
  // component of two or more positions is a cycle.
  constexpr std::size_t kUnnumbered = static_cast<std::size_t>(-1);
  std::vector<std::size_t> number(n, kUnnumbered), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<std::size_t> stack;
  std::size_t counter = 0;
  std::vector<PositionSet> cycles;

  // Explicit frames replace recursion; each frame records a position and how far its children list
  // has been scanned.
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
      // This reference is not used after enter(), which may grow frames and move it; each round
      // takes frames.back() afresh.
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
        // Passes the finished child's low to its parent, as a recursive return would.
        low[parent] = std::min(low[parent], low[v]);
      }
      // Only a position whose low equals its own number roots a component; it pops every position
      // above it on the stack.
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
      // Components of one position, including one that heads itself, are not reported.
      if (size >= 2) cycles.push_back(std::move(component));
    }
  }
  return cycles;
}

template <typename T>
ArcScoreTable<T>::ArcScoreTable(std::size_t size, std::vector<T> rows)
    : size_(size), owned_rows_(std::move(rows)), rows_(owned_rows_.data()) {
  prepare();
}

template <typename T>
ArcScoreTable<T>::ArcScoreTable(std::size_t size, const T* rows) : size_(size), rows_(rows) {
  prepare();
}

template <typename T>
void ArcScoreTable<T>::prepare() {
  const std::size_t size = size_;
  columns_.resize(size * size);
  maxima_.resize(size);
  minima_.resize(size);
  // Transposed in tiles, so that both sides stay in cache.
  constexpr std::size_t kTile = 64;
  for (std::size_t i0 = 0; i0 < size; i0 += kTile)
    for (std::size_t j0 = 0; j0 < size; j0 += kTile)
      for (std::size_t i = i0; i < std::min(size, i0 + kTile); ++i)
        for (std::size_t j = j0; j < std::min(size, j0 + kTile); ++j)
          columns_[j * size + i] = rows_[i * size + j];
  // These summaries serve every later decoding in which the row is not replaced.
  for (std::size_t i = 0; i < size; ++i) {
    maxima_[i] = row_maximum(rows_ + i * size, size, i);
    minima_[i] = smallest_finite(rows_ + i * size, size);
  }
}

template <typename T>
HeadList ArcScoreTable<T>::maximum_arborescence() {
  // With no penalty and no replaced rows, the root column is column 0 as stored.
  return solve(false, {});
}

template <typename T>
HeadList ArcScoreTable<T>::decode_single_root(std::span<const ReplacedRow> replaced) {
  HeadList heads = solve(true, replaced);
  std::size_t roots = 0;
  // Entry 0 is the root itself, so only dependents 1 .. N-1 attached to 0 are counted.
  for (std::size_t i = 1; i < heads.size(); ++i) roots += heads[i] == 0 ? 1 : 0;
  if (roots != 1)
    throw DepparseModelError("single-root dependency decoding did not produce one root");
  return heads;
}

template <typename T>
HeadList ArcScoreTable<T>::solve(bool penalised, std::span<const ReplacedRow> replaced) {
  const std::size_t size = size_;
  // Scratch is reset on each call, so rows replaced in one decoding do not carry into the next.
  // Each dependent must be below size and each span must hold size entries.
  replacement_.assign(size, nullptr);
  replaced_rows_.clear();
  for (const ReplacedRow& row : replaced) {
    replacement_[row.dependent] = row.scores.data();
    replaced_rows_.push_back(static_cast<std::uint32_t>(row.dependent));
  }
  const auto row_at = [&](std::size_t i) { return replacement_[i]; };

  double penalty = 0.0;
  if (penalised) {
    // The smallest finite entry of the whole matrix, the first of equal ones in row order.
    double smallest = kInfinity;
    for (std::size_t i = 0; i < size; ++i) {
      // A replaced row's minimum is recomputed from its replacement; other rows use the cached
      // minima_.
      const double row_smallest =
          row_at(i) != nullptr ? smallest_finite(row_at(i), size) : minima_[i];
      if (row_smallest != kInfinity && (smallest == kInfinity || row_smallest < smallest))
        smallest = row_smallest;
    }
    if (smallest == kInfinity)
      throw DepparseModelError("dependency scores contain no finite value");
    // For example, size 4 and a smallest finite score of -3 give -12, which is added to every root
    // entry.
    penalty = static_cast<double>(size) * smallest;
  }
  root_column_.resize(size);
  decoding_maxima_.assign(maxima_.begin(), maxima_.end());
  for (std::size_t i = 0; i < size; ++i) {
    // Column 0 is gathered per decoding because replaced rows and the penalty change it.
    const double entry = row_at(i) != nullptr ? row_at(i)[0] : at(i, 0);
    root_column_[i] = penalised ? penalty + entry : entry;
  }
  // Maxima are recomputed only for replaced rows; the rest were copied from maxima_ just above.
  for (const std::uint32_t i : replaced_rows_)
    decoding_maxima_[i] = row_maximum(replacement_[i], size, i);

  ArcGraph<T> graph;
  graph.size = size;
  graph.rows = rows_;
  graph.columns = columns_.data();
  graph.root_column = root_column_.data();
  graph.maxima = decoding_maxima_.data();
  // With no replaced rows, the graph gets no replacement array and reads only the table's own
  // rows.
  graph.replacement = replaced_rows_.empty() ? nullptr : replacement_.data();
  HeadList heads = solver_.solve(graph);
  // These counters accumulate over the table's lifetime, adding the solver's contraction count
  // after each decoding.
  ++decodings_;
  contractions_ += solver_.contractions();
  return heads;
}

// These are the only instantiations, matching the header's extern declarations.
template class ArcScoreTable<float>;
template class ArcScoreTable<double>;

HeadList chu_liu_edmonds(const ScoreMatrix& scores) {
  // An empty matrix gives an empty head list without building a table.
  if (scores.empty()) return {};
  return table_of(scores).maximum_arborescence();
}

// Without an empty check, an empty matrix has no finite entry and throws "dependency scores
// contain no finite value".
HeadList decode_single_root(const ScoreMatrix& scores) {
  return table_of(scores).decode_single_root();
}

}  // namespace corvane
