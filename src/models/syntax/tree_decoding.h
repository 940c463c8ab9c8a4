#pragma once

// Dependency trees from dense arc scores: entry [i][j] of a square score matrix is the score of
// position j heading position i (rows are dependents, columns heads, position 0 the root). The
// decoder finds a maximum spanning arborescence rooted at position 0 by recursive contraction of
// cycles, and the single-root form first penalises every root attachment enough that the best
// tree keeps exactly one word under the root.
//
// Each contraction level keeps only what it needs to expand the contracted solution (position
// lists and the best members, O(N) per level); the level's matrix and its cycle tables are freed
// before the next level runs, so a sentence of N positions never holds more than O(N^2) values,
// however many levels it takes. Every function takes its matrix by value and consumes it.

#include <cstdint>
#include <vector>

namespace corvane {

using ScoreMatrix = std::vector<std::vector<double>>;
using HeadList = std::vector<std::int64_t>;
using PositionSet = std::vector<bool>;

// The position of the largest entry: the lowest among equal maxima, never a NaN (a comparison
// with NaN never replaces the best); a row of -inf (or NaN) gives 0. DepparseModelError
// "cannot decode an empty score row" for an empty row.
std::int64_t argmax_row(const std::vector<double>& row);

// The cycles among the positions' heads (entry i is the head of position i), as membership sets
// of two or more positions, in increasing order of each cycle's smallest position. Iterative:
// long chains cannot exhaust the call stack.
std::vector<PositionSet> find_cycles(const HeadList& heads);

// A maximum spanning arborescence rooted at position 0 (entry 0 of the result is 0).
HeadList chu_liu_edmonds(ScoreMatrix scores);

// The best tree with exactly one word under the root. DepparseModelError "dependency scores
// contain no finite value" when no entry is finite, "single-root dependency decoding did not
// produce one root" when the penalty was not enough.
HeadList decode_single_root(ScoreMatrix scores);

}  // namespace corvane
