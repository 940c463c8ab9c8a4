#include "core/tree_node.h"

#include <utility>

namespace corvane {

TreeNode::~TreeNode() {
  if (children.empty()) return;
  std::vector<std::shared_ptr<const TreeNode>> pending = std::move(children);
  while (!pending.empty()) {
    std::shared_ptr<const TreeNode> node = std::move(pending.back());
    pending.pop_back();
    // Only a node nobody else holds is destroyed here; taking its children first leaves it
    // childless, so its own destructor does no work. A node that is still shared is merely
    // released, and its last owner dismantles it the same way. Nodes are only viewed as const:
    // they are always allocated mutable (make_shared<TreeNode>), so a sole owner may take them
    // apart.
    if (node && node.use_count() == 1) {
      auto& owned = const_cast<TreeNode&>(*node).children;
      for (auto& child : owned) pending.push_back(std::move(child));
      owned.clear();
    }
  }
}

}  // namespace corvane
