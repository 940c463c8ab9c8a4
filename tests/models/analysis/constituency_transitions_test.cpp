// The in-order transition rules on hand-made parse states: which transitions a state allows,
// the unary chain test, the choice among scores, and the trees a close builds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/constituency_tree.h"
#include "models/analysis/constituency_transitions.h"

namespace corvane {
namespace {

using Node = std::shared_ptr<const TreeNode>;

// A leaf is a TreeNode with an empty child list; node wraps the given children under one label.
Node leaf(const std::string& label) { return std::make_shared<const TreeNode>(label, std::vector<Node>{}); }
Node node(const std::string& label, std::vector<Node> children) {
  return std::make_shared<const TreeNode>(label, std::move(children));
}

// Shared fixtures: one unary level over a leaf, two unary levels over a leaf, and a node with two
// children.
const Node kPreterminal = node("NN", {leaf("dog")});
const Node kUnaryOverPreterminal = node("NP", {kPreterminal});
const Node kBinary = node("NP", {node("DT", {leaf("the")}), kPreterminal});

// Shift and close carry no labels and -1; open carries one label, 0 and a flag that is set only
// for the ROOT open.
ConstituencyTransition shift() { return {TransitionKind::kShift, {}, -1, false}; }
ConstituencyTransition close() { return {TransitionKind::kClose, {}, -1, false}; }
ConstituencyTransition open(bool root) { return {TransitionKind::kOpen, {root ? "ROOT" : "NP"}, 0, root}; }

// The tree counts as full when more single-child nodes run down from its root than limit allows.
// kPreterminal has 1, so limit 0 reports true and limit 1 false. kUnaryOverPreterminal has 2;
// kBinary and a leaf have 0.
TEST(ConstituencyTransitions, UnaryChains) {
  struct Case {
    Node tree;
    std::int64_t limit;
    bool reached;
  };
  const std::vector<Case> cases = {
      {leaf("x"), 0, false},
      {kPreterminal, 0, true},  // one child, then a leaf
      {kPreterminal, 1, false},
      {kUnaryOverPreterminal, 1, true},
      {kUnaryOverPreterminal, 2, false},
      {kBinary, 0, false},
      {node("S", {kBinary}), 0, true},
      {node("S", {kBinary}), 1, false},
  };
  for (const Case& c : cases) {
    // The trace prints the bracketed tree and its limit, so a failing case can be identified.
    SCOPED_TRACE(ConstituencyTree::from_node(c.tree).to_string() + " limit " + std::to_string(c.limit));
    EXPECT_EQ(unary_limit_reached(*c.tree, c.limit), c.reached);
  }
}

// In these cases a plain open never follows an open, and it is blocked over a unary-full top tree.
// A ROOT open needs every word shifted and nothing open, and a unary-full top does not block it.
// Eleven opens still allow a plain open; twelve do not.
TEST(ConstituencyTransitions, Legality) {
  // T words, W shifted, O open, S stack entries, last transition an open, top and below trees.
  struct Case {
    const char* what;
    TransitionContext context;
    bool shift, open, open_root, close;
  };
  // Raw pointers into the namespace-scope fixtures, which outlive every context built from them.
  const TreeNode* pre = kPreterminal.get();
  const TreeNode* binary = kBinary.get();
  const std::vector<Case> cases = {
      {"start: only a shift", {3, 0, 0, 1, false, nullptr, nullptr, 0}, true, false, false, false},
      {"one word on the stack, none open", {3, 1, 0, 2, false, pre, nullptr, 0},
       false, true, false, false},
      {"just opened", {3, 1, 1, 3, true, nullptr, pre, 0}, true, false, false, false},
      {"just opened at the end of the sentence", {1, 1, 1, 3, true, nullptr, pre, 0},
       false, false, false, true},
      {"just opened over a unary-full left child", {3, 1, 1, 3, true, nullptr, pre, 0},
       true, false, false, false},
      {"just opened over a left child with room", {3, 1, 1, 3, true, nullptr, binary, 0},
       true, false, false, true},
      {"just opened inside another open", {3, 2, 2, 5, true, nullptr, pre, 0},
       true, false, false, true},
      {"a constituent open, a word on top", {3, 2, 1, 4, false, pre, nullptr, 0},
       true, false, false, true},
      {"a constituent open, room over the top", {3, 2, 1, 4, false, pre, nullptr, 1},
       true, true, false, true},
      {"all shifted, one finished non-root tree", {2, 2, 0, 2, false, binary, nullptr, 0},
       false, true, true, false},
      {"all shifted, unary-full tree on top", {2, 2, 0, 2, false, pre, nullptr, 0},
       false, false, true, false},
      {"all shifted, something still open", {2, 2, 1, 4, false, binary, nullptr, 0},
       false, true, false, true},
      {"too many opens", {1, 0, 12, 4, false, binary, nullptr, 0}, true, false, false, true},
      {"as many opens as allowed", {1, 0, 11, 4, false, binary, nullptr, 0}, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(transition_is_legal(shift(), c.context), c.shift);
    EXPECT_EQ(transition_is_legal(open(false), c.context), c.open);
    EXPECT_EQ(transition_is_legal(open(true), c.context), c.open_root);
    EXPECT_EQ(transition_is_legal(close(), c.context), c.close);
  }
}

// The highest legal score wins, and ties go to the lower id. NaN loses to any number, including
// -inf: in {NaN, -inf, 5} with 5 illegal, the result is 1. If only NaNs are legal, the lowest
// legal id wins; with nothing legal, including no scores at all, the result is -1.
TEST(ConstituencyTransitions, BestLegalTransition) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> scores;
    std::vector<bool> legal;
    std::int64_t best;
  };
  const std::vector<Case> cases = {
      {{1, 3, 2}, {true, true, true}, 1},
      {{1, 3, 2}, {true, false, true}, 2},
      {{2, 2, 2}, {false, true, true}, 1},       // ties: the lower id
      {{nan, 1, nan}, {true, true, true}, 1},    // NaN loses to any number
      {{nan, -inf, 5}, {true, true, false}, 1},
      {{nan, nan, 0}, {true, true, false}, 0},   // only NaNs legal: the lower id
      {{5, nan, 9}, {false, true, false}, 1},
      {{1, 2}, {false, false}, -1},
      {{}, {}, -1},
  };
  for (const Case& c : cases) {
    const std::int64_t best = best_legal_transition(
        c.scores, [&](std::size_t id) { return static_cast<bool>(c.legal[id]); });
    EXPECT_EQ(best, c.best);
  }
}

// Labels run outermost first: {"S", "VP"} puts S above VP above the given children.
TEST(ConstituencyTransitions, ClosedTrees) {
  const std::vector<Node> children{node("DT", {leaf("a")}), kPreterminal};
  EXPECT_EQ(ConstituencyTree::from_node(build_constituent_tree({"NP"}, children)).to_string(),
            "(NP (DT a) (NN dog))");
  EXPECT_EQ(ConstituencyTree::from_node(build_constituent_tree({"S", "VP"}, children)).to_string(),
            "(S (VP (DT a) (NN dog)))");
  // A very long label chain builds, prints and is destroyed without deep recursion.
  std::vector<std::string> labels(200000, "X");
  const Node deep = build_constituent_tree(labels, {kPreterminal});
  const std::string text = ConstituencyTree::from_node(deep).to_string();
  // The expected length is 200000 openings of "(X " (600000), plus "(NN dog)" (8), plus 200000
  // closing parentheses, which comes to 800008 characters.
  EXPECT_EQ(text.size(), 200000 * std::string("(X ").size() + std::string("(NN dog)").size() + 200000);
}

}  // namespace
}  // namespace corvane
