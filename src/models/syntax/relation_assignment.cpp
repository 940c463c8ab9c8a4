#include "models/syntax/relation_assignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/errors.h"

namespace corvane {
namespace {

constexpr int kRepairPasses = 5;

std::uint8_t bit(RelationGroup group) { return static_cast<std::uint8_t>(group); }

}  // namespace

std::vector<RelationGroup> relation_groups(std::span<const std::string> class_names) {
  std::vector<RelationGroup> groups;
  groups.reserve(class_names.size());
  for (const std::string& name : class_names) {
    if (name == "nsubj" || name == "csubj" || name == "nsubj:pass" || name == "csubj:pass")
      groups.push_back(RelationGroup::kSubject);
    else if (name == "nsubj:outer" || name == "csubj:outer")
      groups.push_back(RelationGroup::kOuterSubject);
    else if (name == "obj")
      groups.push_back(RelationGroup::kObject);
    else
      groups.push_back(RelationGroup::kNone);
  }
  return groups;
}

void RelationBans::ban(std::size_t dependent, std::size_t head, RelationGroup group) {
  groups_[key(dependent, head)] |= bit(group);
}

bool RelationBans::banned(std::size_t dependent, std::size_t head, RelationGroup group) const {
  const auto found = groups_.find(key(dependent, head));
  return found != groups_.end() && (found->second & bit(group)) != 0;
}

RelationChoice best_allowed_relation(const RelationScores& scores,
                                     std::span<const RelationGroup> groups,
                                     std::size_t dependent, std::size_t head,
                                     const RelationBans& bans,
                                     std::optional<RelationGroup> excluded) {
  RelationChoice best{0, -std::numeric_limits<double>::infinity()};
  for (std::size_t c = 0; c < scores.classes; ++c) {
    const RelationGroup group = groups[c];
    if (group != RelationGroup::kNone &&
        (group == excluded || bans.banned(dependent, head, group)))
      continue;
    const double score = scores.at(dependent, head, c);
    if (score > best.score) best = {static_cast<std::int64_t>(c), score};
  }
  if (!std::isfinite(best.score))
    throw DepparseModelError("head constraints excluded every dependency relation");
  return best;
}

std::vector<std::int64_t> assign_relations(const HeadList& heads, const RelationScores& scores,
                                           std::span<const RelationGroup> groups,
                                           const RelationBans& bans) {
  std::vector<std::int64_t> relations;
  relations.reserve(heads.empty() ? 0 : heads.size() - 1);
  for (std::size_t i = 1; i < heads.size(); ++i)
    relations.push_back(
        best_allowed_relation(scores, groups, i, static_cast<std::size_t>(heads[i]), bans)
            .relation);
  return relations;
}

std::vector<RelationConflict> find_relation_group_conflicts(
    const HeadList& heads, std::span<const std::int64_t> classes,
    std::span<const RelationGroup> groups) {
  std::vector<RelationConflict> found;
  for (std::size_t i = 1; i < heads.size(); ++i) {
    const RelationGroup group = groups[static_cast<std::size_t>(classes[i - 1])];
    if (group == RelationGroup::kNone) continue;
    const auto entry = std::find_if(found.begin(), found.end(), [&](const RelationConflict& c) {
      return c.head == heads[i] && c.group == group;
    });
    if (entry == found.end())
      found.push_back({heads[i], group, {i}});
    else
      entry->dependents.push_back(i);
  }
  std::erase_if(found, [](const RelationConflict& c) { return c.dependents.size() < 2; });
  return found;
}

ParsedTree constrained_relations(const ScoreMatrix& arcs, const RelationScores& scores,
                                 std::span<const RelationGroup> groups, HeadList heads) {
  RelationBans bans;
  ParsedTree tree{std::move(heads), {}};
  tree.relations = assign_relations(tree.heads, scores, groups, bans);
  const std::size_t n = tree.heads.size();

  for (int pass = 0; pass < kRepairPasses; ++pass) {
    const std::vector<RelationConflict> conflicts =
        find_relation_group_conflicts(tree.heads, tree.relations, groups);
    if (conflicts.empty()) break;
    const RelationConflict& conflict = conflicts.front();
    const auto clash_head = static_cast<std::size_t>(conflict.head);

    std::optional<ParsedTree> best;
    double best_total = 0.0;
    std::size_t best_keeper = 0;
    for (const std::size_t keeper : conflict.dependents) {
      // The others are steered away from the group under the clash's head: every arc of theirs
      // scores with its best allowed relation added.
      ScoreMatrix steered = arcs;
      for (const std::size_t d : conflict.dependents) {
        if (d == keeper) continue;
        for (std::size_t j = 0; j < n; ++j) {
          const std::optional<RelationGroup> excluded =
              j == clash_head ? std::optional(conflict.group) : std::nullopt;
          steered[d][j] =
              best_allowed_relation(scores, groups, d, j, bans, excluded).score + arcs[d][j];
        }
      }
      ParsedTree candidate{decode_single_root(std::move(steered)), {}};
      candidate.relations = assign_relations(candidate.heads, scores, groups, bans);
      for (const std::size_t d : conflict.dependents) {
        if (d == keeper || candidate.heads[d] != conflict.head) continue;
        candidate.relations[d - 1] =
            best_allowed_relation(scores, groups, d, clash_head, bans, conflict.group).relation;
      }
      double total = 0.0;
      for (std::size_t i = 1; i < n; ++i) {
        const auto h = static_cast<std::size_t>(candidate.heads[i]);
        total += scores.at(i, h, static_cast<std::size_t>(candidate.relations[i - 1])) +
                 arcs[i][h];
      }
      // Ties keep the earlier keeper; a NaN total never wins.
      if (!best || total > best_total || (std::isnan(best_total) && !std::isnan(total))) {
        best = std::move(candidate);
        best_total = total;
        best_keeper = keeper;
      }
    }
    tree = std::move(*best);
    for (const std::size_t d : conflict.dependents)
      if (d != best_keeper) bans.ban(d, clash_head, conflict.group);
  }
  return tree;
}

}  // namespace corvane
