#include "models/analysis/constituency_transitions.h"

#include <utility>

namespace corvane {

bool unary_limit_reached(const TreeNode& tree, std::int64_t unary_limit) {
  const TreeNode* node = &tree;
  for (std::int64_t step = 0; step <= unary_limit; ++step) {
    if (node->children.size() != 1 || !node->children[0]) return false;
    node = node->children[0].get();
  }
  return true;
}

namespace {

bool holds_unary_full_tree(const TreeNode* tree, std::int64_t unary_limit) {
  return tree != nullptr && unary_limit_reached(*tree, unary_limit);
}

}  // namespace

bool transition_is_legal(const ConstituencyTransition& transition,
                         const TransitionContext& context) {
  const bool all_shifted = context.shifted == context.words;
  switch (transition.kind) {
    case TransitionKind::kShift:
      return !all_shifted && (context.open != 0 || context.stack_size == 1);
    case TransitionKind::kOpen:
      // The bound on open constituents keeps a parse finite whatever the model prefers.
      if (context.open > context.words + 10 || context.stack_size < 2 || context.last_was_open)
        return false;
      if (transition.opens_root) return context.open == 0 && all_shifted;
      return (context.open == 0 && !all_shifted) ||
             !holds_unary_full_tree(context.top_tree, context.unary_limit);
    case TransitionKind::kClose:
      if (context.open <= 0) return false;
      // Right after an open the marker's constituent would be a unary over its left child: that
      // is allowed only while another constituent stays open above the sentence, at the end of
      // the sentence, or when the left child is not already a full unary chain.
      return !context.last_was_open || context.open > 1 || all_shifted ||
             (context.stack_size >= 3 &&
              !holds_unary_full_tree(context.below_tree, context.unary_limit));
  }
  return false;
}

std::shared_ptr<const TreeNode> build_constituent_tree(
    const std::vector<std::string>& labels, std::vector<std::shared_ptr<const TreeNode>> children) {
  auto tree = std::make_shared<const TreeNode>(labels.back(), std::move(children));
  for (auto label = labels.rbegin() + 1; label != labels.rend(); ++label)
    tree = std::make_shared<const TreeNode>(*label, std::vector<std::shared_ptr<const TreeNode>>{tree});
  return tree;
}

}  // namespace corvane
