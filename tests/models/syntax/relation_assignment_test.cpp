// Relation assignment: the best allowed relation under bans and exclusions, the clashes of
// relation groups under one head, and the repair passes on small hand-made sentences.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/errors.h"
#include "models/syntax/relation_assignment.h"

namespace corvane {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Classes 0 .. 5 and their groups.
const std::vector<std::string> kNames = {"nsubj", "obj", "advmod", "csubj:pass", "nsubj:outer",
                                         "root"};
enum Class : std::int64_t { kNsubj, kObj, kAdvmod, kCsubjPass, kNsubjOuter, kRoot };

// Relation scores of a sentence of `words` words: every entry `fill`, then the given ones.
struct Cube {
  std::size_t n;
  std::vector<float> values;

  Cube(std::size_t words, float fill = -5.0f)
      : n(words + 1), values(n * n * kNames.size(), fill) {}
  Cube& set(std::size_t dependent, std::size_t head, std::vector<float> scores) {
    std::copy(scores.begin(), scores.end(),
              values.begin() + static_cast<std::ptrdiff_t>((dependent * n + head) * kNames.size()));
    return *this;
  }
  RelationScores view() const {
    const auto classes = static_cast<std::int64_t>(kNames.size());
    return {values.data(), n, kNames.size(), static_cast<std::int64_t>(n) * classes, classes, 1};
  }
};

// Arc scores: every entry -5 (the diagonal -inf), then the given (dependent, head, score).
ScoreMatrix arcs(std::size_t words, std::initializer_list<std::tuple<int, int, double>> set) {
  ScoreMatrix m(words + 1, std::vector<double>(words + 1, -5.0));
  for (std::size_t i = 0; i <= words; ++i) m[i][i] = -std::numeric_limits<double>::infinity();
  for (const auto& [i, j, s] : set) m[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = s;
  return m;
}

const std::vector<RelationGroup> kGroups = relation_groups(kNames);

TEST(RelationAssignment, GroupsByExactName) {
  EXPECT_EQ(kGroups, (std::vector<RelationGroup>{
                         RelationGroup::kSubject, RelationGroup::kObject, RelationGroup::kNone,
                         RelationGroup::kSubject, RelationGroup::kOuterSubject,
                         RelationGroup::kNone}));
  const std::vector<std::string> near = {"Nsubj", "obj:lvc", "csubj", "csubj:outer", "nsubj "};
  EXPECT_EQ(relation_groups(near),
            (std::vector<RelationGroup>{RelationGroup::kNone, RelationGroup::kNone,
                                        RelationGroup::kSubject, RelationGroup::kOuterSubject,
                                        RelationGroup::kNone}));
}

TEST(RelationAssignment, BestAllowedRelation) {
  RelationBans bans;
  bans.ban(1, 2, RelationGroup::kSubject);
  const struct {
    const char* name;
    std::vector<float> scores;
    std::size_t head;
    std::optional<RelationGroup> excluded;
    std::int64_t relation;
  } cases[] = {
      {"largest", {-3, -1, -2, -4, -5, -6}, 0, {}, kObj},
      {"first of equals", {-1, -1, -2, -1, -5, -6}, 0, {}, kNsubj},
      {"NaN never wins", {kNaN, -3, -2, -4, -5, -6}, 0, {}, kAdvmod},
      {"-inf never taken", {-kInf, -kInf, -kInf, -kInf, -kInf, -9}, 0, {}, kRoot},
      {"excluded group", {-1, -3, -2, -1.5f, -0.5f, -6}, 0, RelationGroup::kOuterSubject, kNsubj},
      {"excluded covers the group", {-1, -3, -2, -1.5f, -5, -6}, 0, RelationGroup::kSubject,
       kAdvmod},
      {"banned under that head", {-1, -3, -2, -1.5f, -5, -6}, 2, {}, kAdvmod},
      {"not banned under another", {-1, -3, -2, -1.5f, -5, -6}, 3, {}, kNsubj},
  };
  for (const auto& c : cases) {
    Cube cube(3);
    cube.set(1, c.head, c.scores);
    EXPECT_EQ(best_allowed_relation(cube.view(), kGroups, 1, c.head, bans, c.excluded).relation,
              c.relation)
        << c.name;
  }
  Cube cube(3);
  cube.set(1, 2, {-1, -kInf, kNaN, -1, -kInf, -kInf});
  try {
    best_allowed_relation(cube.view(), kGroups, 1, 2, bans, RelationGroup::kObject);
    ADD_FAILURE() << "every relation was excluded";
  } catch (const DepparseModelError& e) {
    EXPECT_STREQ(e.what(), "head constraints excluded every dependency relation");
  }
}

TEST(RelationAssignment, ConflictsUnderOneHead) {
  const struct {
    const char* name;
    HeadList heads;
    std::vector<std::int64_t> classes;
    std::vector<RelationConflict> conflicts;
  } cases[] = {
      {"two subjects", {0, 0, 1, 1}, {kRoot, kNsubj, kNsubj},
       {{1, RelationGroup::kSubject, {2, 3}}}},
      {"nsubj and csubj:pass", {0, 0, 1, 1}, {kRoot, kCsubjPass, kNsubj},
       {{1, RelationGroup::kSubject, {2, 3}}}},
      {"nsubj and nsubj:outer", {0, 0, 1, 1}, {kRoot, kNsubj, kNsubjOuter}, {}},
      {"different heads", {0, 0, 1, 2}, {kRoot, kNsubj, kNsubj}, {}},
      {"in the order first met", {0, 3, 3, 0, 3, 3, 1},
       {kObj, kNsubj, kRoot, kObj, kNsubj, kAdvmod},
       {{3, RelationGroup::kObject, {1, 4}}, {3, RelationGroup::kSubject, {2, 5}}}},
  };
  for (const auto& c : cases) {
    const auto found = find_relation_group_conflicts(c.heads, c.classes, kGroups);
    ASSERT_EQ(found.size(), c.conflicts.size()) << c.name;
    for (std::size_t k = 0; k < found.size(); ++k) {
      EXPECT_EQ(found[k].head, c.conflicts[k].head) << c.name;
      EXPECT_EQ(found[k].group, c.conflicts[k].group) << c.name;
      EXPECT_EQ(found[k].dependents, c.conflicts[k].dependents) << c.name;
    }
  }
}

// Three words: word 1 under the root, words 2 and 3 under word 1, both preferring "nsubj".
// The scores are sums of powers of two, so totals are exact and ties are ties.
struct TwoSubjects {
  ScoreMatrix arc = arcs(3, {{1, 0, -0.125}, {2, 1, -0.125}, {3, 1, -0.125}});
  Cube cube{3};
  TwoSubjects(float subject_2, float subject_3, float object_3) {
    cube.set(1, 0, {-4, -4, -4, -4, -4, -0.125f});
    cube.set(2, 1, {subject_2, -3, -4, -9, -9, -9});
    cube.set(3, 1, {subject_3, object_3, -4, -9, -9, -9});
  }
};

TEST(RelationAssignment, TheBetterKeeperKeepsTheGroup) {
  const struct {
    const char* name;
    float subject_2, subject_3, object_3;
    std::vector<std::int64_t> relations;
  } cases[] = {
      // Keeping word 2 costs word 3 the step from -0.25 to "obj" at -1; keeping word 3 costs
      // word 2 the step from -0.125 to "obj" at -3.
      {"the earlier keeper is better", -0.125f, -0.25f, -1.0f, {kRoot, kNsubj, kObj}},
      // Now word 3 loses more by giving up the subject (-0.125 to "advmod" at -4) than word 2
      // (-0.25 to "obj" at -3).
      {"the later keeper is better", -0.25f, -0.125f, -6.0f, {kRoot, kObj, kNsubj}},
      // Equal totals keep the earlier dependent.
      {"a tie keeps the earlier", -0.5f, -0.5f, -3.0f, {kRoot, kNsubj, kObj}},
  };
  for (const auto& c : cases) {
    const TwoSubjects s(c.subject_2, c.subject_3, c.object_3);
    const ParsedTree tree =
        constrained_relations(s.arc, s.cube.view(), kGroups, HeadList{0, 0, 1, 1});
    EXPECT_EQ(tree.heads, (HeadList{0, 0, 1, 1})) << c.name;
    EXPECT_EQ(tree.relations, c.relations) << c.name;
  }
}

TEST(RelationAssignment, ALoserMayMoveToAnotherHead) {
  // Steered away from "nsubj" under word 1, word 3 does better as word 2's "advmod" than as
  // anything of word 1's.
  TwoSubjects s(-0.125f, -0.25f, -8.0f);
  s.arc[3][2] = -0.5;
  s.cube.set(3, 2, {-6, -6, -0.125f, -9, -9, -9});
  const ParsedTree tree = constrained_relations(s.arc, s.cube.view(), kGroups, HeadList{0, 0, 1, 1});
  EXPECT_EQ(tree.heads, (HeadList{0, 0, 1, 2}));
  EXPECT_EQ(tree.relations, (std::vector<std::int64_t>{kRoot, kNsubj, kAdvmod}));
}

TEST(RelationAssignment, NoClashNoRepair) {
  const TwoSubjects s(-0.125f, -3.0f, -0.25f);  // word 3 prefers "obj" already
  const ParsedTree tree = constrained_relations(s.arc, s.cube.view(), kGroups, HeadList{0, 0, 1, 1});
  EXPECT_EQ(tree.relations, (std::vector<std::int64_t>{kRoot, kNsubj, kObj}));
}

TEST(RelationAssignment, ConstraintsThatExcludeEveryRelationFail) {
  // Word 3 has nothing but the subject group under word 1.
  TwoSubjects s(-0.125f, -0.25f, -1.0f);
  s.cube.set(3, 1, {-0.25f, -kInf, -kInf, -0.5f, -kInf, -kInf});
  try {
    constrained_relations(s.arc, s.cube.view(), kGroups, HeadList{0, 0, 1, 1});
    ADD_FAILURE() << "expected a failure";
  } catch (const DepparseModelError& e) {
    EXPECT_STREQ(e.what(), "head constraints excluded every dependency relation");
  }
}

TEST(RelationAssignment, AtMostFivePasses) {
  // Six heads, each with two object dependents that score alike: one clash a pass, each time the
  // earlier dependent keeps "obj"; the sixth clash stays. Scores are exact in binary.
  const std::size_t words = 18;
  ScoreMatrix arc(words + 1, std::vector<double>(words + 1, -9.0));
  Cube cube(words, -9.0f);
  HeadList heads(words + 1, 0);
  heads[1] = 0;
  arc[1][0] = -0.125;
  cube.set(1, 0, {-9, -9, -9, -9, -9, -0.125f});
  for (std::size_t h = 0; h < 6; ++h) {
    const std::size_t head = 1 + 3 * h, a = head + 1, b = head + 2;
    if (h > 0) {
      heads[head] = 1;
      arc[head][1] = -0.125;
      cube.set(head, 1, {-9, -9, -0.125f, -9, -9, -9});
    }
    for (const std::size_t d : {a, b}) {
      heads[d] = static_cast<std::int64_t>(head);
      arc[d][head] = -0.125;
      cube.set(d, head, {-9, -0.25f, -0.5f, -9, -9, -9});
    }
  }
  for (std::size_t i = 0; i <= words; ++i) arc[i][i] = -std::numeric_limits<double>::infinity();
  const ParsedTree tree = constrained_relations(arc, cube.view(), kGroups, heads);
  EXPECT_EQ(tree.heads, heads);
  std::size_t objects_left = 0, repaired = 0;
  for (std::size_t h = 0; h < 6; ++h) {
    const std::size_t head = 1 + 3 * h;
    const bool both = tree.relations[head] == kObj && tree.relations[head + 1] == kObj;
    objects_left += both ? 1 : 0;
    repaired += tree.relations[head] == kObj && tree.relations[head + 1] == kAdvmod ? 1 : 0;
  }
  EXPECT_EQ(repaired, 5u);
  EXPECT_EQ(objects_left, 1u);
  EXPECT_EQ(tree.relations[16], kObj);  // the last head's pair, met last, stays
  EXPECT_EQ(tree.relations[17], kObj);
}

TEST(RelationAssignment, TheSummaryChoosesAsTheScanOverEveryClass) {
  // Random cubes with exact ties, -inf and NaN scores, over vocabularies with and without each
  // group and with more classes than a byte can number; every ban and exclusion.
  std::mt19937 rng(29);
  std::uniform_int_distribution<int> level(0, 9);
  const std::vector<std::string> pool = {"nsubj", "obj", "advmod", "csubj:pass", "nsubj:outer",
                                         "root", "csubj", "amod", "csubj:outer", "nsubj:pass"};
  const RelationGroup all[] = {RelationGroup::kSubject, RelationGroup::kOuterSubject,
                               RelationGroup::kObject};
  std::size_t compared = 0, failures = 0;
  for (const std::size_t classes : {1u, 2u, 3u, 6u, 13u, 300u}) {
    for (int vocabulary = 0; vocabulary < 4; ++vocabulary) {
      std::vector<std::string> names;
      for (std::size_t c = 0; c < classes; ++c)
        names.push_back(vocabulary == 0 ? "dep" : pool[(c * (vocabulary + 2) + vocabulary) %
                                                       (vocabulary == 3 ? 3 : pool.size())]);
      const std::vector<RelationGroup> groups = relation_groups(names);
      const std::size_t n = 4;
      std::vector<float> values(n * n * classes);
      for (std::size_t e = 0; e < values.size(); ++e) {
        const int l = level(rng);
        values[e] = l == 0 ? -kInf : l == 1 ? kNaN : -0.25f * static_cast<float>(l % 4);
        // Past the 256th class, now and then the best of its pair.
        if (e % classes >= 256 && l == 9 && rng() % 8 == 0) values[e] = 0.5f;
      }
      const RelationScores scores{values.data(), n, classes,
                                  static_cast<std::int64_t>(n * classes),
                                  static_cast<std::int64_t>(classes), 1};
      const RelationSummary summary(groups, scores);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          for (std::uint8_t banned = 0; banned < 8; ++banned) {
            RelationBans bans;
            for (const RelationGroup g : all)
              if ((banned & static_cast<std::uint8_t>(g)) != 0) bans.ban(i, j, g);
            for (int x = -1; x < 3; ++x) {
              const std::optional<RelationGroup> excluded =
                  x < 0 ? std::nullopt : std::optional(all[x]);
              const std::uint8_t mask =
                  banned | (excluded ? static_cast<std::uint8_t>(*excluded) : 0);
              std::optional<RelationChoice> scan, summarised;
              try {
                scan = best_allowed_relation(scores, groups, i, j, bans, excluded);
              } catch (const DepparseModelError&) {
              }
              try {
                summarised = summary.best_allowed(i, j, mask);
              } catch (const DepparseModelError&) {
              }
              ASSERT_EQ(scan.has_value(), summarised.has_value()) << classes << " classes";
              ++compared;
              if (!scan) {
                ++failures;
                continue;
              }
              EXPECT_EQ(scan->relation, summarised->relation) << classes << " classes";
              EXPECT_EQ(scan->score, summarised->score) << classes << " classes";
            }
          }
        }
      }
    }
  }
  EXPECT_GT(failures, 100u);
  EXPECT_GT(compared - failures, 3000u);
}

}  // namespace
}  // namespace corvane
