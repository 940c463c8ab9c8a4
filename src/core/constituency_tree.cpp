/*
 * Builds and walks shared, immutable constituency nodes. A tree built from children shares their
 * node pointers, so one subtree can sit in several trees. Every walk keeps its own explicit stack
 * and pushes children last to first, so they pop leftmost first and are visited in left-to-right
 * preorder. A null child pointer is found only when a walk reaches it, and then
 * std::invalid_argument is thrown.
 */
#include "core/constituency_tree.h"

#include <stdexcept>
#include <utility>

#include "core/sequence_views.h"

namespace corvane {

namespace {

[[noreturn]] void throw_null_node() {
  throw std::invalid_argument("a constituency tree node cannot be null");
}

// Visits the nodes depth first, children in order, with an explicit stack.
template <typename OnNode>
void walk_preorder(const TreeNode& root, OnNode&& on_node) {
  std::vector<const TreeNode*> stack{&root};
  while (!stack.empty()) {
    const TreeNode* node = stack.back();
    stack.pop_back();
    on_node(*node);
    for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
      if (!*child) throw_null_node();
      stack.push_back(child->get());
    }
  }
}

}  // namespace

ConstituencyTree::ConstituencyTree(std::string label,
                                   const std::vector<ConstituencyTree>& children) {
  std::vector<std::shared_ptr<const TreeNode>> nodes;
  nodes.reserve(children.size());
  // Each child's node pointer is copied into the new node, so the subtree is shared, not
  // duplicated.
  for (const auto& child : children) nodes.push_back(child.node_);
  node_ = std::make_shared<TreeNode>(std::move(label), std::move(nodes));
}

ConstituencyTree ConstituencyTree::from_node(std::shared_ptr<const TreeNode> node) {
  if (!node) throw_null_node();
  return ConstituencyTree(std::move(node));
}

TreeSequence ConstituencyTree::children() const {
  const auto count = node_->children.size();
  return TreeSequence(node_->children, 0, 1, count);
}

bool ConstituencyTree::is_preterminal() const {
  // A null only child yields false here rather than throwing.
  return node_->children.size() == 1 && node_->children[0] && node_->children[0]->children.empty();
}

std::vector<std::string> ConstituencyTree::leaf_labels() const {
  std::vector<std::string> labels;
  walk_preorder(*node_, [&](const TreeNode& node) {
    if (node.children.empty()) labels.push_back(node.label);
  });
  return labels;
}

std::uint64_t ConstituencyTree::leaf_count() const {
  std::uint64_t count = 0;
  // The bool adds 1 per leaf, so a root with no children counts 1.
  walk_preorder(*node_, [&](const TreeNode& node) { count += node.children.empty(); });
  return count;
}

std::string ConstituencyTree::to_string() const {
  // A stack entry opens a node (after a space when it is a child) or, with no node, closes the
  // parenthesis of a node opened earlier.
  struct Entry {
    const TreeNode* node;
    bool after_space;
  };
  std::string text;
  // The root node_ is never null: the public constructor allocates it and from_node rejects null.
  std::vector<Entry> stack{{node_.get(), false}};
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    if (entry.node == nullptr) {
      text += ')';
      continue;
    }
    if (entry.after_space) text += ' ';
    if (entry.node->children.empty()) {
      text += entry.node->label;
      continue;
    }
    text += '(';
    text += entry.node->label;
    // The close marker is pushed before the children, so it pops after all of them. For NP over
    // (DT the) and dog this gives "(NP", " (DT", " the", ")", " dog", ")", which reads "(NP (DT
    // the) dog)".
    stack.push_back({nullptr, false});
    const auto& children = entry.node->children;
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
      if (!*child) throw_null_node();
      stack.push_back({child->get(), true});
    }
  }
  return text;
}

}  // namespace corvane
