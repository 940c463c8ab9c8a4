#pragma once

// One node of a constituency tree. Nodes are made once, never changed, and shared by every tree
// and sentence that refers to them, so a subtree may hang under several parents.

#include <memory>
#include <string>
#include <vector>

namespace corvane {

struct TreeNode {
  std::string label;
  std::vector<std::shared_ptr<const TreeNode>> children;

  TreeNode() = default;
  TreeNode(std::string node_label, std::vector<std::shared_ptr<const TreeNode>> node_children)
      : label(std::move(node_label)), children(std::move(node_children)) {}
  TreeNode(const TreeNode&) = default;
  TreeNode(TreeNode&&) = default;
  TreeNode& operator=(const TreeNode&) = default;
  TreeNode& operator=(TreeNode&&) = default;

  // Trees come from parsers and from Python, and may be arbitrarily deep: the default
  // destructor would recurse once per level and overflow the stack on a long chain, so this
  // one dismantles the nodes it solely owns with an explicit stack.
  ~TreeNode();
};

}  // namespace corvane
