// Tree decoding: the maximum spanning arborescence against brute force over every tree of small
// sentences and against an independent textbook contraction on larger ones, the single-root
// rule, ties, NaN scores and the cycle order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/errors.h"
#include "models/syntax/tree_decoding.h"
#include "level_by_level_decoder.h"

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Random arc log-probabilities of n words: rows are dependents, each a log-softmax over the heads
// 0 .. n except itself (the diagonal is -inf, as the scorer leaves it).
ScoreMatrix random_log_probabilities(std::size_t words, std::mt19937& rng, double spread = 3.0) {
  std::normal_distribution<double> normal(0.0, spread);
  const std::size_t n = words + 1;
  ScoreMatrix scores(n, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      scores[i][j] = i == j ? -kInf : normal(rng);
      if (i != j) total += std::exp(scores[i][j]);
    }
    for (std::size_t j = 0; j < n; ++j)
      if (i != j) scores[i][j] -= std::log(total);
  }
  return scores;
}

bool is_tree(const HeadList& heads) {
  const std::size_t n = heads.size();
  if (n == 0 || heads[0] != 0) return false;
  for (std::size_t i = 1; i < n; ++i) {
    std::size_t at = i;
    for (std::size_t steps = 0; at != 0; ++steps) {
      if (steps > n || heads[at] < 0 || static_cast<std::size_t>(heads[at]) >= n) return false;
      at = static_cast<std::size_t>(heads[at]);
    }
  }
  return true;
}

std::size_t root_children(const HeadList& heads) {
  std::size_t count = 0;
  for (std::size_t i = 1; i < heads.size(); ++i) count += heads[i] == 0 ? 1 : 0;
  return count;
}

double tree_score(const ScoreMatrix& scores, const HeadList& heads) {
  double total = 0.0;
  for (std::size_t i = 1; i < heads.size(); ++i)
    total += scores[i][static_cast<std::size_t>(heads[i])];
  return total;
}

// Every head assignment of the words, the best tree (optionally with one root child) kept.
HeadList brute_force(const ScoreMatrix& scores, bool single_root) {
  const std::size_t n = scores.size();
  HeadList heads(n, 0), best;
  double best_score = -kInf;
  std::function<void(std::size_t)> assign = [&](std::size_t i) {
    if (i == n) {
      if (!is_tree(heads) || (single_root && root_children(heads) != 1)) return;
      const double score = tree_score(scores, heads);
      if (best.empty() || score > best_score) {
        best = heads;
        best_score = score;
      }
      return;
    }
    for (std::size_t h = 0; h < n; ++h) {
      if (h == i) continue;
      heads[i] = static_cast<std::int64_t>(h);
      assign(i + 1);
    }
  };
  assign(1);
  return best;
}

// A textbook Chu-Liu/Edmonds over an edge list: every node takes its best incoming edge; a cycle
// is contracted into one node, the edges entering it reweighted by the cycle edge they replace;
// the weight of the best arborescence is returned.
double textbook_arborescence_weight(const ScoreMatrix& scores) {
  struct Edge {
    std::size_t from, to;
    double weight;
  };
  std::vector<Edge> edges;
  const std::size_t n = scores.size();
  for (std::size_t i = 1; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (i != j && std::isfinite(scores[i][j])) edges.push_back({j, i, scores[i][j]});
  std::size_t nodes = n;
  std::size_t root = 0;
  double total = 0.0;
  while (true) {
    std::vector<double> best(nodes, -kInf);
    std::vector<std::size_t> parent(nodes, 0);
    for (const Edge& e : edges)
      if (e.from != e.to && e.weight > best[e.to]) best[e.to] = e.weight, parent[e.to] = e.from;
    std::vector<std::size_t> group(nodes, SIZE_MAX), seen(nodes, SIZE_MAX);
    std::size_t groups = 0;
    best[root] = 0.0;
    for (std::size_t v = 0; v < nodes; ++v) {
      total += best[v];
      std::size_t at = v;
      while (seen[at] != v && group[at] == SIZE_MAX && at != root) {
        seen[at] = v;
        at = parent[at];
      }
      if (at != root && group[at] == SIZE_MAX) {  // a new cycle through `at`
        for (std::size_t u = parent[at]; u != at; u = parent[u]) group[u] = groups;
        group[at] = groups++;
      }
    }
    if (groups == 0) return total;
    for (std::size_t v = 0; v < nodes; ++v)
      if (group[v] == SIZE_MAX) group[v] = groups++;
    for (Edge& e : edges) {
      const double replaced = best[e.to];
      e.from = group[e.from];
      e.to = group[e.to];
      e.weight -= replaced;
    }
    nodes = groups;
    root = group[root];
  }
}

TEST(TreeDecoding, MatchesBruteForceOverEveryTree) {
  std::mt19937 rng(11);
  for (std::size_t words = 1; words <= 6; ++words) {
    for (int trial = 0; trial < 12; ++trial) {
      const ScoreMatrix scores = random_log_probabilities(words, rng);
      const HeadList any_root = chu_liu_edmonds(scores);
      EXPECT_EQ(any_root, brute_force(scores, false)) << words << " words, trial " << trial;
      const HeadList one_root = decode_single_root(scores);
      EXPECT_EQ(one_root, brute_force(scores, true)) << words << " words, trial " << trial;
      EXPECT_EQ(root_children(one_root), 1u);
    }
  }
  // Seven words: 7^7 assignments, a few matrices.
  for (int trial = 0; trial < 2; ++trial) {
    const ScoreMatrix scores = random_log_probabilities(7, rng);
    EXPECT_EQ(decode_single_root(scores), brute_force(scores, true));
    EXPECT_EQ(chu_liu_edmonds(scores), brute_force(scores, false));
  }
}

TEST(TreeDecoding, MatchesATextbookArborescenceOnLargerSentences) {
  std::mt19937 rng(5);
  int contracted = 0;
  for (const std::size_t words : {9u, 15u, 30u, 60u, 120u}) {
    for (int trial = 0; trial < 6; ++trial) {
      // A small spread leaves the greedy heads full of cycles.
      const ScoreMatrix scores = random_log_probabilities(words, rng, trial % 2 ? 0.5 : 3.0);
      HeadList greedy(scores.size());
      for (std::size_t i = 1; i < scores.size(); ++i) greedy[i] = argmax_row(scores[i]);
      contracted += find_cycles(greedy).empty() ? 0 : 1;
      const HeadList heads = chu_liu_edmonds(scores);
      ASSERT_TRUE(is_tree(heads));
      EXPECT_NEAR(tree_score(scores, heads), textbook_arborescence_weight(scores), 1e-9)
          << words << " words, trial " << trial;
    }
  }
  EXPECT_GT(contracted, 10);  // the comparison exercised the contraction
}

TEST(TreeDecoding, LargestEntryOfARow) {
  const struct {
    std::vector<double> row;
    std::int64_t position;
  } cases[] = {
      {{-1.0, -3.0, -1.0, -1.0}, 0},       // the root and word 3 tie: the root
      {{-kInf, -2.0, -2.0}, 1},            // ties go to the lowest position
      {{-kInf, -kInf, -kInf}, 0},          // nothing finite: position 0
      {{kNaN, -5.0, -1.0}, 2},             // a NaN first never stays the best
      {{-4.0, kNaN, -3.0, kNaN}, 2},       // nor later
      {{kNaN, kNaN}, 0},
      {{-2.0, kInf, 1.0}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(argmax_row(c.row), c.position);
  EXPECT_THROW(
      {
        try {
          argmax_row({});
        } catch (const DepparseModelError& e) {
          EXPECT_STREQ(e.what(), "cannot decode an empty score row");
          throw;
        }
      },
      DepparseModelError);
}

TEST(TreeDecoding, CyclesComeInOrderOfTheirSmallestPosition) {
  // 1 <-> 2 and 3 <-> 4, 5 -> 3, 6 <-> 7 <-> 8 -> 6.
  const HeadList heads = {0, 2, 1, 4, 3, 3, 8, 6, 7};
  const std::vector<PositionSet> cycles = find_cycles(heads);
  ASSERT_EQ(cycles.size(), 3u);
  const auto members = [](const PositionSet& set) {
    std::vector<std::size_t> positions;
    for (std::size_t p = 0; p < set.size(); ++p)
      if (set[p]) positions.push_back(p);
    return positions;
  };
  EXPECT_EQ(members(cycles[0]), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(members(cycles[1]), (std::vector<std::size_t>{3, 4}));
  EXPECT_EQ(members(cycles[2]), (std::vector<std::size_t>{6, 7, 8}));
  EXPECT_TRUE(find_cycles({0, 0, 1, 2}).empty());
  // A long chain does not exhaust the stack.
  HeadList chain(200000);
  for (std::size_t i = 1; i < chain.size(); ++i) chain[i] = static_cast<std::int64_t>(i - 1);
  EXPECT_TRUE(find_cycles(chain).empty());
}

TEST(TreeDecoding, ATwoWordCycleBreaksAtTheBetterRootAttachment) {
  // Both words prefer each other; the one that loses less by taking the root goes under it.
  const struct {
    double root_of_1, root_of_2;
    HeadList heads;
  } cases[] = {
      {-3.0, -2.0, {0, 2, 0}},  // word 2 loses 1.0 - 2.0 less
      {-2.0, -3.0, {0, 0, 1}},
      {-2.5, -2.5, {0, 0, 1}},  // a tie: position 1
  };
  for (const auto& c : cases) {
    const ScoreMatrix scores = {{0.0, -kInf, -kInf}, {c.root_of_1, -kInf, -1.0},
                                {c.root_of_2, -1.0, -kInf}};
    EXPECT_EQ(chu_liu_edmonds(scores), c.heads);
  }
}

TEST(TreeDecoding, SingleRootRule) {
  // Unconstrained, both words would take the root.
  const ScoreMatrix two_roots = {{0.0, -1.0, -1.0}, {-0.1, -kInf, -2.0}, {-0.2, -3.0, -kInf}};
  EXPECT_EQ(chu_liu_edmonds(two_roots), (HeadList{0, 0, 0}));
  EXPECT_EQ(decode_single_root(two_roots), (HeadList{0, 2, 0}));  // -2.2 beats -3.1
  // One word: the only tree.
  EXPECT_EQ(decode_single_root({{-kInf, -kInf}, {0.0, -kInf}}), (HeadList{0, 0}));
  // Greedy heads that already form a one-root tree are kept.
  EXPECT_EQ(decode_single_root({{0.0, 0.0, 0.0}, {-0.1, -kInf, -kInf}, {-9.0, -0.1, -kInf}}),
            (HeadList{0, 0, 1}));

  const struct {
    ScoreMatrix scores;
    const char* message;
  } failures[] = {
      {{{-kInf, kNaN}, {kNaN, kInf}}, "dependency scores contain no finite value"},
      // Positive scores make the penalty a bonus: both words stay under the root.
      {{{0.0, 0.0, 0.0}, {5.0, -kInf, 1.0}, {5.0, 1.0, -kInf}},
       "single-root dependency decoding did not produce one root"},
  };
  for (const auto& f : failures) {
    try {
      decode_single_root(f.scores);
      ADD_FAILURE() << f.message;
    } catch (const DepparseModelError& e) {
      EXPECT_STREQ(e.what(), f.message);
    }
  }
}

TEST(TreeDecoding, NaNScoresNeverWin) {
  // Word 1's best real head is word 2; a NaN at the root must not take its place.
  const ScoreMatrix scores = {{0.0, 0.0, 0.0}, {kNaN, -kInf, -0.5}, {-0.1, -3.0, -kInf}};
  EXPECT_EQ(chu_liu_edmonds(scores), (HeadList{0, 2, 0}));
}

// A decoding's heads, or the text of its failure.
struct Outcome {
  HeadList heads;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

template <typename Decode>
Outcome outcome_of(Decode decode) {
  try {
    return {decode(), ""};
  } catch (const std::exception& e) {
    return {{}, e.what()};
  }
}

// Matrices of the kinds that steer the contraction into its corners: many cycles, many exact
// ties, -inf and NaN entries, positive scores (where the penalty fails), a hub that heads most
// words. Each entry is a float, as the parser's scores are.
ScoreMatrix corner_matrix(int kind, std::size_t n, std::mt19937& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::uniform_int_distribution<int> few(1, 3);
  ScoreMatrix m(n, std::vector<double>(n));
  const std::size_t hub = 1 + static_cast<std::size_t>(rng() % std::max<std::size_t>(1, n - 1));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double v = 0.0;
      switch (kind) {
        case 0: v = -std::abs(normal(rng)) * 3.0; break;           // spread scores
        case 1: v = -std::abs(normal(rng)) * 0.3; break;           // flat: many cycles
        case 2: v = -static_cast<double>(few(rng)); break;         // ties everywhere
        case 3: v = uniform(rng) < 0.3 ? -kInf : -few(rng) * 0.5; break;
        case 4: v = uniform(rng) < 0.1 ? kNaN : -few(rng) * 0.25; break;
        case 5: v = uniform(rng) < 0.15 ? kNaN : uniform(rng) < 0.2 ? -kInf : normal(rng); break;
        case 6: v = j == hub ? -0.5 - uniform(rng) * 0.01 : -3.0 - std::abs(normal(rng)); break;
        default: v = std::abs(normal(rng)); break;                 // positive
      }
      m[i][j] = static_cast<float>(v);
    }
    if (kind != 5) m[i][i] = -kInf;
  }
  return m;
}

TEST(TreeDecoding, MatchesTheLevelByLevelContraction) {
  std::mt19937 rng(17);
  int compared = 0, failures = 0;
  for (int kind = 0; kind < 8; ++kind) {
    for (const std::size_t n : {1u, 2u, 3u, 4u, 6u, 9u, 14u, 25u, 40u, 70u, 110u}) {
      for (int trial = 0; trial < (n < 20 ? 40 : 6); ++trial) {
        const ScoreMatrix m = corner_matrix(kind, n, rng);
        ASSERT_EQ(outcome_of([&] { return chu_liu_edmonds(m); }),
                  outcome_of([&] { return testing::level_by_level_arborescence(m); }))
            << "kind " << kind << ", " << n << " positions, trial " << trial;
        const Outcome one_root = outcome_of([&] { return decode_single_root(m); });
        ASSERT_EQ(one_root, outcome_of([&] { return testing::level_by_level_single_root(m); }))
            << "kind " << kind << ", " << n << " positions, trial " << trial;
        ++compared;
        failures += one_root.error.empty() ? 0 : 1;
      }
    }
  }
  EXPECT_GT(failures, 20);  // the failure paths were compared too
  EXPECT_GT(compared - failures, 1000);
}

TEST(TreeDecoding, ReplacedRowsDecodeAsTheMatrixThatHoldsThem) {
  std::mt19937 rng(23);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int kind : {0, 1, 2, 4, 6}) {
    for (const std::size_t n : {3u, 8u, 30u, 90u}) {
      for (int trial = 0; trial < 8; ++trial) {
        const ScoreMatrix base = corner_matrix(kind, n, rng);
        std::vector<float> rows;
        for (const auto& row : base) rows.insert(rows.end(), row.begin(), row.end());
        ArcScoreTable<float> table(n, std::move(rows));
        // Replace some rows, including the root's, by lower (and sometimes tied) scores.
        ScoreMatrix whole = base;
        std::vector<std::vector<double>> replacements;
        std::vector<ReplacedRow> replaced;
        for (std::size_t i = trial % 3 == 0 ? 0 : 1; i < n; i += 1 + trial % 4) {
          std::vector<double> row(n);
          for (std::size_t j = 0; j < n; ++j)
            row[j] = base[i][j] - (kind == 2 ? 1.0 : std::abs(normal(rng)));
          whole[i] = row;
          replacements.push_back(std::move(row));
        }
        std::size_t r = 0;
        for (std::size_t i = trial % 3 == 0 ? 0 : 1; i < n; i += 1 + trial % 4)
          replaced.push_back({i, replacements[r++]});
        ASSERT_EQ(outcome_of([&] { return table.decode_single_root(replaced); }),
                  outcome_of([&] { return testing::level_by_level_single_root(whole); }))
            << "kind " << kind << ", " << n << " positions, trial " << trial;
        // The table's own rows again, after a decoding that replaced some.
        ASSERT_EQ(outcome_of([&] { return table.decode_single_root(); }),
                  outcome_of([&] { return testing::level_by_level_single_root(base); }));
      }
    }
  }
}

}  // namespace
}  // namespace corvane
