/*
 * Chooses a dependency relation for each word of a decoded tree and repairs heads that keep two
 * dependents of one subject or object group. RelationSummary condenses each (dependent, head)
 * pair's class scores to one best class per group, and best_allowed reads it under a mask of
 * banned or excluded groups. constrained_relations labels the tree, then repairs the first clash
 * that find_relation_group_conflicts reports, once per pass. For each candidate keeper it
 * re-decodes through decode_single_root and keeps the highest total. Bans in RelationBans then
 * shape every later labelling and steered row.
 */
#include "models/syntax/relation_assignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/errors.h"

namespace corvane {
namespace {

// Bounds the repair loop; a tree still clashing after this many passes is returned as it stands.
constexpr int kRepairPasses = 5;
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

std::uint8_t bit(RelationGroup group) { return static_cast<std::uint8_t>(group); }

[[noreturn]] void throw_all_excluded() {
  throw DepparseModelError("head constraints excluded every dependency relation");
}

}  // namespace

std::vector<RelationGroup> relation_groups(std::span<const std::string> class_names) {
  std::vector<RelationGroup> groups;
  groups.reserve(class_names.size());
  for (const std::string& name : class_names) {
    // Matching is on exact bytes, so any other spelling or subtype falls to kNone, which no ban or
    // exclusion can remove.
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
  return (groups(dependent, head) & bit(group)) != 0;
}

std::uint8_t RelationBans::groups(std::size_t dependent, std::size_t head) const {
  if (groups_.empty()) return 0;
  const auto found = groups_.find(key(dependent, head));
  return found == groups_.end() ? 0 : found->second;
}

RelationChoice best_allowed_relation(const RelationScores& scores,
                                     std::span<const RelationGroup> groups,
                                     std::size_t dependent, std::size_t head,
                                     const RelationBans& bans,
                                     std::optional<RelationGroup> excluded) {
  // Starting at -inf with a strict > below means a class scoring -inf or NaN never replaces it,
  // and among equal scores the lowest class index stays.
  RelationChoice best{0, kMinusInfinity};
  for (std::size_t c = 0; c < scores.classes; ++c) {
    const RelationGroup group = groups[c];
    // Comparing with an empty optional is false; classes of kNone skip both checks, so they stay
    // eligible whatever is banned.
    if (group != RelationGroup::kNone &&
        (group == excluded || bans.banned(dependent, head, group)))
      continue;
    const double score = scores.at(dependent, head, c);
    if (score > best.score) best = {static_cast<std::int64_t>(c), score};
  }
  // Still -inf here means every eligible class scored -inf or NaN, or every class belonged to a
  // banned or excluded group.
  if (!std::isfinite(best.score)) throw_all_excluded();
  return best;
}

RelationSummary::RelationSummary(std::span<const RelationGroup> groups, std::size_t positions)
    : positions_(positions), slot_of_class_(groups.size(), 0) {
  // Slot 0 gathers the classes without a group; slot_of_class_ starts at 0 for them, and its group
  // bit 0 lets no mask exclude it.
  slot_group_.push_back(0);
  for (const RelationGroup group :
       {RelationGroup::kSubject, RelationGroup::kOuterSubject, RelationGroup::kObject}) {
    // A group without classes gets no slot. Example: classes nsubj, obj, det give slot_of_class_
    // [1, 2, 0] and slot_group_ [0, 1, 4].
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) continue;
    for (std::size_t c = 0; c < groups.size(); ++c)
      if (groups[c] == group) slot_of_class_[c] = static_cast<std::uint8_t>(slot_group_.size());
    slot_group_.push_back(bit(group));
  }
  slots_ = slot_group_.size();
  // One entry per (dependent, head, slot): 10 positions with 3 slots take 300 floats and 300 low
  // bytes.
  const std::size_t entries = positions * positions * slots_;
  scores_.assign(entries, -std::numeric_limits<float>::infinity());
  class_low_.assign(entries, 0);
  // Up to 256 classes fit the low byte alone, so high bytes are kept only past that.
  if (groups.size() > 256) class_high_.assign(entries, 0);
}

RelationSummary::RelationSummary(std::span<const RelationGroup> groups,
                                 const RelationScores& scores)
    : RelationSummary(groups, scores.positions) {
  for (std::size_t i = 0; i < scores.positions; ++i)
    for (std::size_t j = 0; j < scores.positions; ++j)
      add(i, j,
          scores.data + static_cast<std::int64_t>(i) * scores.dependent_stride +
              static_cast<std::int64_t>(j) * scores.head_stride,
          scores.class_stride);
}

void RelationSummary::add(std::size_t dependent, std::size_t head, const float* scores,
                          std::int64_t class_stride) {
  constexpr std::size_t kMostSlots = 4;
  float best[kMostSlots];
  std::uint32_t best_class[kMostSlots] = {};
  std::fill(best, best + kMostSlots, -std::numeric_limits<float>::infinity());
  const std::size_t classes = slot_of_class_.size();
  for (std::size_t c = 0; c < classes; ++c) {
    const float score = scores[static_cast<std::int64_t>(c) * class_stride];
    const std::uint8_t slot = slot_of_class_[c];
    // Strict > keeps the first class of the largest score per slot; a slot whose classes all score
    // -inf or NaN stays -inf with class 0.
    if (score > best[slot]) {
      best[slot] = score;
      best_class[slot] = static_cast<std::uint32_t>(c);
    }
  }
  const std::size_t at = (dependent * positions_ + head) * slots_;
  for (std::size_t s = 0; s < slots_; ++s) {
    scores_[at + s] = best[s];
    class_low_[at + s] = static_cast<std::uint8_t>(best_class[s] & 0xFF);
    if (!class_high_.empty()) class_high_[at + s] = static_cast<std::uint8_t>(best_class[s] >> 8);
  }
}

RelationChoice RelationSummary::best_allowed(std::size_t dependent, std::size_t head,
                                             std::uint8_t excluded) const {
  // The classes of the allowed groups scanned in class order would keep the first of the
  // largest: across groups, the larger score, then the smaller class.
  RelationChoice best{0, kMinusInfinity};
  const std::size_t at = (dependent * positions_ + head) * slots_;
  for (std::size_t s = 0; s < slots_; ++s) {
    if ((slot_group_[s] & excluded) != 0) continue;
    const double score = scores_[at + s];
    // Written as !(>) so an empty slot at -inf and a NaN both drop out.
    if (!(score > kMinusInfinity)) continue;
    const std::int64_t relation =
        class_low_[at + s] | (class_high_.empty() ? 0 : class_high_[at + s] << 8);
    if (score > best.score || (score == best.score && relation < best.relation))
      best = {relation, score};
  }
  if (!std::isfinite(best.score)) throw_all_excluded();
  return best;
}

std::vector<std::int64_t> assign_relations(const HeadList& heads, const RelationScores& scores,
                                           std::span<const RelationGroup> groups,
                                           const RelationBans& bans) {
  std::vector<std::int64_t> relations;
  // Position 0 is the root and gets no relation, so N heads yield N - 1 classes; an empty list
  // yields none.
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
    // classes is offset by one: entry i - 1 holds position i's class.
    const RelationGroup group = groups[static_cast<std::size_t>(classes[i - 1])];
    if (group == RelationGroup::kNone) continue;
    // A linear search over the clashes met so far; entries keep first-met order and dependents
    // arrive in increasing position.
    const auto entry = std::find_if(found.begin(), found.end(), [&](const RelationConflict& c) {
      return c.head == heads[i] && c.group == group;
    });
    if (entry == found.end())
      found.push_back({heads[i], group, {i}});
    else
      entry->dependents.push_back(i);
  }
  // A group with a single dependent is no clash; erase_if keeps the remaining entries in their
  // order.
  std::erase_if(found, [](const RelationConflict& c) { return c.dependents.size() < 2; });
  return found;
}

namespace {

// A tree with the relation chosen for each position and that relation's score.
struct LabelledTree {
  HeadList heads;
  std::vector<RelationChoice> relations;  // entry i - 1 for position i
};

void label(LabelledTree& tree, const RelationSummary& relations, const RelationBans& bans) {
  tree.relations.resize(tree.heads.empty() ? 0 : tree.heads.size() - 1);
  for (std::size_t i = 1; i < tree.heads.size(); ++i) {
    const auto head = static_cast<std::size_t>(tree.heads[i]);
    tree.relations[i - 1] = relations.best_allowed(i, head, bans.groups(i, head));
  }
}

std::vector<std::int64_t> classes_of(const LabelledTree& tree) {
  std::vector<std::int64_t> classes;
  classes.reserve(tree.relations.size());
  for (const RelationChoice& choice : tree.relations) classes.push_back(choice.relation);
  return classes;
}

}  // namespace

template <typename T>
ParsedTree constrained_relations(ArcScoreTable<T>& arcs, const RelationSummary& relations,
                                 std::span<const RelationGroup> groups, HeadList heads,
                                 RepairCounts* counts) {
  // Bans start empty per call and only grow, so a dependent steered away from a group under a head
  // stays away in later passes.
  RelationBans bans;
  LabelledTree tree{std::move(heads), {}};
  label(tree, relations, bans);
  const std::size_t n = tree.heads.size();
  const std::size_t decodings_before = arcs.decodings();

  // Each dependent's steered row: its arcs with its best allowed relation added. It does not
  // depend on the keeper, so it is computed once a pass, when the first keeper needs it (the
  // order of the failures stays that of the keepers).
  std::vector<std::vector<double>> steered_rows;
  std::vector<ReplacedRow> replaced;
  int pass = 0;
  for (; pass < kRepairPasses; ++pass) {
    const std::vector<RelationConflict> conflicts =
        find_relation_group_conflicts(tree.heads, classes_of(tree), groups);
    if (conflicts.empty()) break;
    // Only the first clash is repaired per pass; the re-decoded tree may remove or create others,
    // which the next pass finds.
    const RelationConflict& conflict = conflicts.front();
    const auto clash_head = static_cast<std::size_t>(conflict.head);
    const std::vector<std::size_t>& dependents = conflict.dependents;
    const std::uint8_t clash_group = bit(conflict.group);
    // The fresh steered flags force every cached row to be rebuilt before use, since the bans and
    // the clash have changed.
    steered_rows.resize(dependents.size());
    std::vector<bool> steered(dependents.size(), false);

    std::optional<LabelledTree> best;
    double best_total = 0.0;
    std::size_t best_keeper = 0;
    for (std::size_t k = 0; k < dependents.size(); ++k) {
      const std::size_t keeper = dependents[k];
      replaced.clear();
      for (std::size_t o = 0; o < dependents.size(); ++o) {
        if (o == k) continue;
        const std::size_t d = dependents[o];
        std::vector<double>& row = steered_rows[o];
        if (!steered[o]) {
          row.resize(n);
          for (std::size_t j = 0; j < n; ++j) {
            const std::uint8_t excluded =
                bans.groups(d, j) | (j == clash_head ? clash_group : std::uint8_t{0});
            // For head j the row offers the arc score plus the best relation still open there;
            // under the clash head the clash group is excluded.
            row[j] = relations.best_allowed(d, j, excluded).score + arcs.at(d, j);
          }
          steered[o] = true;
        }
        // Only non-keepers get a steered row; the keeper enters the decoding unchanged.
        replaced.push_back({d, row});
      }
      LabelledTree candidate{arcs.decode_single_root(replaced), {}};
      // label does not yet know this clash, so the non-keepers still under the clash head are
      // relabelled without the clash group next.
      label(candidate, relations, bans);
      for (const std::size_t d : dependents) {
        // The keeper keeps its unrestricted best, which may lie in the clash group.
        if (d == keeper || candidate.heads[d] != conflict.head) continue;
        candidate.relations[d - 1] =
            relations.best_allowed(d, clash_head, bans.groups(d, clash_head) | clash_group);
      }
      double total = 0.0;
      for (std::size_t i = 1; i < n; ++i) {
        const auto h = static_cast<std::size_t>(candidate.heads[i]);
        total += candidate.relations[i - 1].score + arcs.at(i, h);
      }
      // Ties keep the earlier keeper; a NaN total never wins.
      if (!best || total > best_total || (std::isnan(best_total) && !std::isnan(total))) {
        best = std::move(candidate);
        best_total = total;
        best_keeper = keeper;
      }
    }
    tree = std::move(*best);
    // Bans follow the choice, so every later pass treats the group as closed to the other
    // dependents under that head.
    for (const std::size_t d : dependents)
      if (d != best_keeper) bans.ban(d, clash_head, conflict.group);
  }
  if (counts != nullptr) {
    // Counts the passes that repaired a clash: 0 for a tree without clashes, 5 when the loop ran
    // out.
    counts->passes = static_cast<std::size_t>(pass);
    counts->decodings = arcs.decodings() - decodings_before;
  }
  return {std::move(tree.heads), classes_of(tree)};
}

// Explicit instantiations for float and double tables keep the template's definition in this file.
template ParsedTree constrained_relations<float>(ArcScoreTable<float>&, const RelationSummary&,
                                                 std::span<const RelationGroup>, HeadList,
                                                 RepairCounts*);
template ParsedTree constrained_relations<double>(ArcScoreTable<double>&,
                                                  const RelationSummary&,
                                                  std::span<const RelationGroup>, HeadList,
                                                  RepairCounts*);

ParsedTree constrained_relations(const ScoreMatrix& arcs, const RelationScores& scores,
                                 std::span<const RelationGroup> groups, HeadList heads) {
  const std::size_t size = arcs.size();
  std::vector<double> rows(size * size);
  for (std::size_t i = 0; i < size; ++i)
    for (std::size_t j = 0; j < size; ++j) rows[i * size + j] = arcs[i][j];
  ArcScoreTable<double> table(size, std::move(rows));
  // Only the first scores.classes groups are read, so groups must hold at least that many; the
  // summary is built once, before any repair.
  const RelationSummary summary(groups.first(scores.classes), scores);
  return constrained_relations(table, summary, groups, std::move(heads));
}

}  // namespace corvane
