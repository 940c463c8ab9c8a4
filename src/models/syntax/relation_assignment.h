#pragma once

// Dependency relations for a decoded tree, with one repair: a head should not keep two
// dependents of the same relation group (two subjects, two outer subjects, two objects). Each
// pass takes the first such clash, tries each of its dependents as the one to keep (re-decoding
// the tree with the others steered away from the group under that head), keeps the best total
// score, and bans the group to the others under that head for the rest of the sentence.
//
// A relation choice never reads more of a (dependent, head) pair than the best class of each
// relation group (and of the classes without one): RelationSummary keeps just that, a few bytes
// per pair instead of R scores.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/syntax/tree_decoding.h"

namespace corvane {

enum class RelationGroup : std::uint8_t { kNone = 0, kSubject = 1, kOuterSubject = 2, kObject = 4 };

// The group of every relation class, by the exact bytes of its name.
std::vector<RelationGroup> relation_groups(std::span<const std::string> class_names);

// Relation log-probabilities of one sentence, [positions, positions, classes], read in place
// through its strides (in elements): entry (i, j, c) scores class c for the arc from head j to
// dependent i.
struct RelationScores {
  const float* data = nullptr;
  std::size_t positions = 0;
  std::size_t classes = 0;
  std::int64_t dependent_stride = 0;
  std::int64_t head_stride = 0;
  std::int64_t class_stride = 1;

  double at(std::size_t dependent, std::size_t head, std::size_t relation) const {
    return data[static_cast<std::int64_t>(dependent) * dependent_stride +
                static_cast<std::int64_t>(head) * head_stride +
                static_cast<std::int64_t>(relation) * class_stride];
  }
};

// The groups each (dependent, head) pair may no longer take; it only grows within a sentence.
class RelationBans {
 public:
  void ban(std::size_t dependent, std::size_t head, RelationGroup group);
  bool banned(std::size_t dependent, std::size_t head, RelationGroup group) const;
  // The banned groups of the pair, as a mask of RelationGroup bits.
  std::uint8_t groups(std::size_t dependent, std::size_t head) const;

 private:
  static std::uint64_t key(std::size_t dependent, std::size_t head) {
    return (static_cast<std::uint64_t>(dependent) << 32) | static_cast<std::uint32_t>(head);
  }
  std::unordered_map<std::uint64_t, std::uint8_t> groups_;
};

struct RelationChoice {
  std::int64_t relation = 0;
  double score = 0.0;
};

// The best class for `dependent` under `head`: the first of the largest scores among the classes
// whose group is neither banned for the pair nor `excluded` (classes without a group are always
// allowed); a class scoring -inf or NaN is never taken. DepparseModelError "head constraints
// excluded every dependency relation" when no allowed class has a finite score.
RelationChoice best_allowed_relation(const RelationScores& scores,
                                     std::span<const RelationGroup> groups,
                                     std::size_t dependent, std::size_t head,
                                     const RelationBans& bans,
                                     std::optional<RelationGroup> excluded = std::nullopt);

// Per (dependent, head) pair of one sentence, the best class of each relation group that has
// classes (the classes without a group form one more): the first of the largest scores, none
// when no class of the group scores above -inf. Every choice of best_allowed_relation follows
// from these, whatever the bans and the exclusion.
class RelationSummary {
 public:
  RelationSummary() = default;
  RelationSummary(std::span<const RelationGroup> groups, std::size_t positions);
  RelationSummary(std::span<const RelationGroup> groups, const RelationScores& scores);

  std::size_t positions() const { return positions_; }
  std::size_t classes() const { return slot_of_class_.size(); }

  // Summarises the class scores of one pair, read at `scores` every `class_stride` elements.
  void add(std::size_t dependent, std::size_t head, const float* scores,
           std::int64_t class_stride);

  // best_allowed_relation with the groups in `excluded` (a mask of RelationGroup bits) left out.
  RelationChoice best_allowed(std::size_t dependent, std::size_t head,
                              std::uint8_t excluded) const;

 private:
  std::size_t positions_ = 0;
  std::size_t slots_ = 0;
  std::vector<std::uint8_t> slot_of_class_;
  std::vector<std::uint8_t> slot_group_;  // RelationGroup bit of each slot; 0 for no group
  std::vector<float> scores_;             // [pair][slot]
  std::vector<std::uint8_t> class_low_;   // [pair][slot], low byte of the class
  std::vector<std::uint8_t> class_high_;  // high byte, kept only for more than 256 classes
};

// The class of every position 1 .. N-1 under its head (entry i - 1 for position i).
std::vector<std::int64_t> assign_relations(const HeadList& heads, const RelationScores& scores,
                                           std::span<const RelationGroup> groups,
                                           const RelationBans& bans);

struct RelationConflict {
  std::int64_t head = 0;
  RelationGroup group = RelationGroup::kNone;
  std::vector<std::size_t> dependents;  // increasing; two or more
};

// Heads with two or more dependents of one group, in the order they are first met.
std::vector<RelationConflict> find_relation_group_conflicts(
    const HeadList& heads, std::span<const std::int64_t> classes,
    std::span<const RelationGroup> groups);

struct ParsedTree {
  HeadList heads;
  std::vector<std::int64_t> relations;  // entry i - 1 for position i
};

// What one repair did.
struct RepairCounts {
  std::size_t passes = 0;
  std::size_t decodings = 0;
};

// The relations of the tree `heads` (decoded from `arcs` by decode_single_root), repaired in at
// most five passes; clashes left after the fifth stay.
template <typename T>
ParsedTree constrained_relations(ArcScoreTable<T>& arcs, const RelationSummary& relations,
                                 std::span<const RelationGroup> groups, HeadList heads,
                                 RepairCounts* counts = nullptr);

ParsedTree constrained_relations(const ScoreMatrix& arcs, const RelationScores& scores,
                                 std::span<const RelationGroup> groups, HeadList heads);

}  // namespace corvane
