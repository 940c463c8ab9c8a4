#pragma once

// A handle of one shared, immutable constituency tree node. Trees may be arbitrarily deep: every
// walk here (leaf listing, counting, the bracketed text) uses an explicit stack, never recursion.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/tree_node.h"

namespace corvane {

class TreeSequence;

class ConstituencyTree {
 public:
  // A new node with the label and the children's nodes (shared, not copied).
  ConstituencyTree(std::string label, const std::vector<ConstituencyTree>& children = {});
  // Throws std::invalid_argument "a constituency tree node cannot be null".
  static ConstituencyTree from_node(std::shared_ptr<const TreeNode> node);

  const std::string& label() const { return node_->label; }
  TreeSequence children() const;
  bool is_leaf() const { return node_->children.empty(); }
  bool is_preterminal() const;
  // The labels of all leaves, left to right.
  std::vector<std::string> leaf_labels() const;
  // The number of leaves; a leaf counts itself.
  std::uint64_t leaf_count() const;
  // The bracketed text: a leaf is its label, any other node "(label child child ...)".
  std::string to_string() const;

  const std::shared_ptr<const TreeNode>& node() const { return node_; }
  bool operator==(const ConstituencyTree& other) const { return node_ == other.node_; }

 private:
  explicit ConstituencyTree(std::shared_ptr<const TreeNode> node) : node_(std::move(node)) {}

  std::shared_ptr<const TreeNode> node_;
};

}  // namespace corvane
