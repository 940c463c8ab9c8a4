#pragma once

// The in-order transition system of the constituency parser, apart from any network: the
// transition table's rows, which transitions a parse state allows, which one a row of scores
// picks, and how a close builds its tree. A word is shifted onto the stack; an open pushes a
// marker above the constituent just completed (its left child); a close gathers everything
// above the marker, the marker's left child first, into one new constituent.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/tree_node.h"

namespace corvane {

enum class TransitionKind : std::int32_t { kShift = 0, kClose = 1, kOpen = 2 };

struct ConstituencyTransition {
  TransitionKind kind = TransitionKind::kShift;
  // Open only: the labels of the constituent it opens, outermost first.
  std::vector<std::string> labels;
  // Open only: the row of the open-marker embedding; -1 otherwise.
  std::int64_t open_index = -1;
  // Open only: its first label is a root label (such an open may only span the whole sentence).
  bool opens_root = false;
};

// What the legality rules read of a parse state.
struct TransitionContext {
  std::int64_t words = 0;       // T
  std::int64_t shifted = 0;     // W
  std::int64_t open = 0;        // O: opened constituents not closed yet
  std::int64_t stack_size = 0;  // S: constituent-stack entries, the bottom one included
  bool last_was_open = false;
  const TreeNode* top_tree = nullptr;    // the top entry's tree; null when it holds none
  const TreeNode* below_tree = nullptr;  // the tree of the entry below the top; null likewise
  std::int64_t unary_limit = 0;
};

// True when the tree starts a chain of more than `unary_limit` single-child nodes: following
// only children, unary_limit + 1 steps in a row find exactly one child. A preterminal counts one.
bool unary_limit_reached(const TreeNode& tree, std::int64_t unary_limit);

// Whether the state allows the transition.
bool transition_is_legal(const ConstituencyTransition& transition,
                         const TransitionContext& context);

// The id of the best-scoring legal transition, or -1 when none is legal. Scores rank from the
// largest down, NaN below every number; among equal scores (and among NaNs) the lower id wins.
// This is the first legal transition of a stable descending sort with NaN last, without sorting.
template <typename Legal>
std::int64_t best_legal_transition(std::span<const double> scores, Legal&& is_legal) {
  std::int64_t best = -1;
  for (std::size_t id = 0; id < scores.size(); ++id) {
    const double score = scores[id];
    if (best >= 0) {
      const double current = scores[static_cast<std::size_t>(best)];
      // Replaces the best only when strictly greater, or when a number meets a NaN best.
      const bool better = score > current || (current != current && score == score);
      if (!better) continue;
    }
    if (is_legal(id)) best = static_cast<std::int64_t>(id);
  }
  return best;
}

// The tree of a closed constituent: the last label over the children, each earlier label
// wrapping the tree built so far as its only child (the first label is the outermost node).
// `labels` must not be empty.
std::shared_ptr<const TreeNode> build_constituent_tree(
    const std::vector<std::string>& labels, std::vector<std::shared_ptr<const TreeNode>> children);

}  // namespace corvane
