#pragma once

// Dependency trees from dense arc scores: entry [i][j] of a square score matrix is the score of
// position j heading position i (rows are dependents, columns heads, position 0 the root). The
// decoder finds a maximum spanning arborescence rooted at position 0 by contraction of cycles
// (arborescence.h), and the single-root form first penalises every root attachment enough that
// the best tree keeps exactly one word under the root.
//
// The parser decodes a sentence's arcs once and the relation repair again for each dependent it
// tries as the keeper of a relation group, each time with a few rows replaced: ArcScoreTable holds
// the matrix once, in both orders, with what every decoding reads of each row, so that a decoding
// costs O(N^2) at most and copies nothing of size N^2.

#include <cstdint>
#include <span>
#include <vector>

#include "models/syntax/arborescence.h"

namespace corvane {

using ScoreMatrix = std::vector<std::vector<double>>;
using PositionSet = std::vector<bool>;

// The position of the largest entry: the lowest among equal maxima, never a NaN (a comparison
// with NaN never replaces the best); a row of -inf (or NaN) gives 0. DepparseModelError
// "cannot decode an empty score row" for an empty row.
std::int64_t argmax_row(const std::vector<double>& row);

// The cycles among the positions' heads (entry i is the head of position i), as membership sets
// of two or more positions, in increasing order of each cycle's smallest position. Iterative:
// long chains cannot exhaust the call stack.
std::vector<PositionSet> find_cycles(const HeadList& heads);

// One dependent's scores under every head (entries 0 .. N-1), standing in for its row of the
// table in one decoding.
struct ReplacedRow {
  std::size_t dependent = 0;
  std::span<const double> scores;
};

// The square score matrix of one sentence, held for repeated decoding. T is the element type of
// the table (the parser's scores are floats; each entry is read as a double).
template <typename T>
class ArcScoreTable {
 public:
  // `rows` holds entry [i][j] at i * size + j; the first form keeps them, the second reads them
  // in place (they must outlive the table).
  ArcScoreTable(std::size_t size, std::vector<T> rows);
  ArcScoreTable(std::size_t size, const T* rows);

  std::size_t size() const { return size_; }
  double at(std::size_t dependent, std::size_t head) const {
    return static_cast<double>(rows_[dependent * size_ + head]);
  }

  // A maximum spanning arborescence rooted at position 0 (entry 0 of the result is 0).
  HeadList maximum_arborescence();

  // The best tree with exactly one word under the root, with `replaced` rows (distinct
  // dependents) in place of the table's. DepparseModelError "dependency scores contain no finite
  // value" when no entry is finite, "single-root dependency decoding did not produce one root"
  // when the penalty was not enough.
  HeadList decode_single_root(std::span<const ReplacedRow> replaced = {});

  // Decodings run so far, and cycles they contracted.
  std::size_t decodings() const { return decodings_; }
  std::size_t contractions() const { return contractions_; }

 private:
  HeadList solve(bool penalised, std::span<const ReplacedRow> replaced);

  void prepare();

  std::size_t size_;
  std::vector<T> owned_rows_;
  const T* rows_;
  std::vector<T> columns_;
  std::vector<RowMaximum> maxima_;  // each row's largest entry among heads 1 .. N-1
  std::vector<double> minima_;      // each row's smallest finite entry (+inf when none)
  // Scratch of one decoding.
  std::vector<double> root_column_;
  std::vector<RowMaximum> decoding_maxima_;
  std::vector<const double*> replacement_;
  std::vector<std::uint32_t> replaced_rows_;
  ArborescenceSolver solver_;
  std::size_t decodings_ = 0;
  std::size_t contractions_ = 0;
};

extern template class ArcScoreTable<float>;
extern template class ArcScoreTable<double>;

// A maximum spanning arborescence rooted at position 0 (entry 0 of the result is 0).
HeadList chu_liu_edmonds(const ScoreMatrix& scores);

// The best tree with exactly one word under the root (see ArcScoreTable::decode_single_root).
HeadList decode_single_root(const ScoreMatrix& scores);

}  // namespace corvane
