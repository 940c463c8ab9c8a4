#include "models/syntax/arborescence.h"

#include <algorithm>
#include <cmath>

namespace corvane {
namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// A NaN ranks as -inf: it is never strictly below anything, so it never replaces a best.
double rank_of(double score) { return std::isnan(score) ? kMinusInfinity : score; }

}  // namespace

template <typename T>
RowMaximum row_maximum(const T* row, std::size_t size, std::size_t own_position) {
  RowMaximum best;
  for (std::size_t j = 1; j < size; ++j) {
    if (j == own_position) continue;
    const double score = row[j];
    if (score > best.value) {
      best = {static_cast<std::uint32_t>(j), 1, score};
    } else if (best.column != 0 && score == best.value) {
      ++best.ties;
    }
  }
  return best;
}

template RowMaximum row_maximum<float>(const float*, std::size_t, std::size_t);
template RowMaximum row_maximum<double>(const double*, std::size_t, std::size_t);

template <typename T>
struct ArborescenceSolver::Reader {
  const ArcGraph<T>& graph;
  std::size_t size;

  const double* replaced_row(std::uint32_t dependent) const {
    return graph.replacement == nullptr ? nullptr : graph.replacement[dependent];
  }
  // An entry between two positions of the input (dependent != head).
  double at(std::uint32_t dependent, std::uint32_t head) const {
    if (head == 0) return graph.root_column[dependent];
    if (const double* row = replaced_row(dependent)) return row[head];
    return graph.rows[dependent * size + head];
  }
};

void ArborescenceSolver::reset(std::size_t size) {
  size_ = size;
  contraction_count_ = 0;
  node_.resize(size);
  head_.assign(size, 0);
  head_score_.assign(size, 0.0);
  ties_.assign(size, 0);
  rows_of_.assign(size, kOriginal);
  in_cycle_.assign(size, 0);
  visited_.assign(size, 0);
  visit_stamp_ = 0;
  live_.resize(size);
  for (std::size_t p = 0; p < size; ++p) {
    node_[p] = static_cast<std::uint32_t>(p);
    live_[p] = static_cast<std::uint32_t>(p);
  }
  free_rows_.clear();
  for (std::size_t r = 0; r < node_rows_.size(); ++r)
    free_rows_.push_back(static_cast<std::int32_t>(r));
  cycles_.clear();
  parent_.assign(2 * size, 0);
  entering_.resize(2 * size);
  record_start_.clear();
  record_node_.clear();
  record_arc_.clear();
}

std::int32_t ArborescenceSolver::take_rows() {
  if (!free_rows_.empty()) {
    const std::int32_t index = free_rows_.back();
    free_rows_.pop_back();
    return index;
  }
  node_rows_.emplace_back();
  return static_cast<std::int32_t>(node_rows_.size() - 1);
}

// The entry of the current (contracted) matrix: a pair involving a contracted node is held by
// whichever of the two was contracted last, as it was written when that node was made.
template <typename T>
ArborescenceSolver::Entry ArborescenceSolver::entry(const Reader<T>& reader,
                                                    std::uint32_t dependent,
                                                    std::uint32_t head) const {
  if (held_by_head(dependent, head)) {
    const NodeRows& rows = rows_of(head);
    return {rows.outgoing[dependent], rows.outgoing_arcs[dependent]};
  }
  if (contracted(dependent)) {
    const NodeRows& rows = rows_of(dependent);
    return {rows.incoming[head], rows.incoming_arcs[head]};
  }
  return {reader.at(dependent, head), {dependent, head}};
}

// visit(o, entry, arc) for every live node others_[o] from o = `first` on: the entry of `member`
// under that node (as a dependent) or of that node under `member` (as a head), and a callable
// that gives the arc it stands for.
template <bool kAsDependent, typename T, typename Visit>
void ArborescenceSolver::for_each_entry(const Reader<T>& reader, std::uint32_t member,
                                        std::size_t first, Visit visit) const {
  const std::size_t count = others_.size();
  const std::size_t split = first_contracted_;
  const std::uint32_t* others = others_.data();
  // The node's entry with a contracted node made after it is held by that node.
  const auto later_node = [&](std::uint32_t other) {
    const NodeRows& rows = rows_of(other);
    if constexpr (kAsDependent)
      return std::pair(rows.outgoing.data() + member, rows.outgoing_arcs.data() + member);
    else
      return std::pair(rows.incoming.data() + member, rows.incoming_arcs.data() + member);
  };
  if (!contracted(member)) {
    const T* line = kAsDependent ? reader.graph.rows + member * size_
                                 : reader.graph.columns + member * size_;
    for (std::size_t o = first; o < split; ++o) {
      const std::uint32_t other = others[o];
      if constexpr (kAsDependent) {
        const double* replaced = reader.replaced_row(member);
        visit(o,
              other == 0           ? reader.graph.root_column[member]
              : replaced != nullptr ? replaced[other]
                                    : static_cast<double>(line[other]),
              [&] { return Arc{member, other}; });
      } else {
        const double* replaced = reader.replaced_row(other);
        visit(o, replaced != nullptr ? replaced[member] : static_cast<double>(line[other]),
              [&] { return Arc{other, member}; });
      }
    }
    for (std::size_t o = std::max(first, split); o < count; ++o) {
      const auto [value, arc] = later_node(others[o]);
      visit(o, *value, [&] { return *arc; });
    }
    return;
  }
  const NodeRows& own = rows_of(member);
  const double* values = kAsDependent ? own.incoming.data() : own.outgoing.data();
  const Arc* arcs = kAsDependent ? own.incoming_arcs.data() : own.outgoing_arcs.data();
  for (std::size_t o = first; o < count; ++o) {
    const std::uint32_t other = others[o];
    if (o >= split && node_[other] > node_[member]) {
      const auto [value, arc] = later_node(other);
      visit(o, *value, [&] { return *arc; });
    } else {
      visit(o, values[other], [&] { return arcs[other]; });
    }
  }
}

// For every live node outside the cycle, the member that best takes it as its head, scored as
// the whole cycle with that member's arc swapped in: (entry - member's cycle score) + total,
// the first member on a tie.
template <typename T>
void ArborescenceSolver::score_as_dependent(const Reader<T>& reader, double total) {
  for (std::uint32_t k = 0; k < members_.size(); ++k) {
    const double own = member_score_[k];
    for_each_entry<true>(reader, members_[k], 0, [&](std::size_t o, double entry, auto arc) {
      const double score = (entry - own) + total;
      if (k == 0 || score > best_in_rank_[o]) {
        best_in_[o] = score;
        best_in_rank_[o] = rank_of(score);
        best_in_arc_[o] = arc();
      }
    });
  }
}

// For every live node outside the cycle (the root aside: others_[0]), the member that best
// heads it (the first on a tie, a NaN never winning), and how many members score what its
// current head does.
template <typename T>
void ArborescenceSolver::score_as_head(const Reader<T>& reader) {
  for (std::uint32_t k = 0; k < members_.size(); ++k) {
    for_each_entry<false>(reader, members_[k], 1, [&](std::size_t o, double entry, auto arc) {
      if (k == 0 || entry > best_out_rank_[o]) {
        best_out_[o] = entry;
        best_out_rank_[o] = rank_of(entry);
        best_out_arc_[o] = arc();
      }
      if (entry == head_score_[others_[o]]) ++equal_to_head_[o];
    });
  }
}

// The greedy head of one node over the live nodes in rank order, live_[o] scoring score(o): the
// root (live_[0]) unless a later node scores strictly more, the first of equal scores.
template <typename Score>
void ArborescenceSolver::take_greedy_head(std::uint32_t slot, Score score) {
  const double root_score = score(0);
  std::uint32_t best = 0;
  double best_rank = rank_of(root_score);
  double best_score = root_score;
  std::uint32_t ties = 1;
  for (std::size_t o = 1; o < live_.size(); ++o) {
    const std::uint32_t head = live_[o];
    if (head == slot) continue;
    const double value = score(o);
    if (value > best_rank) {
      best = head;
      best_rank = best_score = value;
      ties = 1;
    } else if (value == best_rank) {
      ++ties;
    }
  }
  head_[slot] = best;
  head_score_[slot] = best_score;
  ties_[slot] = ties;
}

// A node whose head went into the cycle while another live node ties with that head's score:
// every node ranked before the old head scores less, so the scan resumes after it, and the
// first node that ties is the new head (at the latest the cycle, which ranks last). Each node's
// scans so move forward through the ranks.
template <typename T>
void ArborescenceSolver::resume_greedy_head(const Reader<T>& reader, std::uint32_t slot,
                                            std::uint32_t after_rank) {
  auto at = std::upper_bound(live_.begin(), live_.end(), after_rank,
                             [&](std::uint32_t rank, std::uint32_t live) {
                               return rank < node_[live];
                             });
  for (; at != live_.end(); ++at) {
    if (*at == slot) continue;
    if (entry(reader, slot, *at).value == head_score_[slot]) {
      head_[slot] = *at;
      return;
    }
  }
}

// Marks the cycle through `start`, if its head path returns to it, and lists it. Cycles found in
// this step stay marked in in_cycle_ until the caller clears them.
void ArborescenceSolver::register_cycles_through(std::uint32_t start) {
  if (in_cycle_[start] != 0) return;
  const std::uint32_t stamp = ++visit_stamp_;
  std::uint32_t at = start;
  while (true) {
    visited_[at] = stamp;
    at = head_[at];
    if (at == 0) return;
    if (visited_[at] == stamp) break;
  }
  if (at != start) return;  // the path ends in a cycle that does not hold `start`
  std::uint32_t smallest = node_[start];
  do {
    in_cycle_[at] = 1;
    rescan_.push_back(at);
    smallest = std::min(smallest, node_[at]);
    at = head_[at];
  } while (at != start);
  cycles_.emplace_back(smallest, start);
}

template <typename T>
void ArborescenceSolver::contract(const Reader<T>& reader, std::uint32_t cycle_slot) {
  members_.clear();
  std::uint32_t at = cycle_slot;
  do {
    members_.push_back(at);
    at = head_[at];
  } while (at != cycle_slot);
  std::sort(members_.begin(), members_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return node_[a] < node_[b]; });
  const std::size_t member_count = members_.size();
  const auto id = static_cast<std::uint32_t>(size_ + contraction_count_);

  // The cycle's score, summed in member order; each member's arc is kept for the expansion.
  member_score_.resize(member_count);
  double total = 0.0;
  record_start_.push_back(static_cast<std::uint32_t>(record_node_.size()));
  for (std::size_t k = 0; k < member_count; ++k) {
    const std::uint32_t member = members_[k];
    member_score_[k] = head_score_[member];
    total += member_score_[k];
    record_node_.push_back(node_[member]);
    record_arc_.push_back(entry(reader, member, head_[member]).arc);
    parent_[node_[member]] = id;
    in_cycle_[member] = 1;
  }

  others_.clear();
  first_contracted_ = 0;
  for (const std::uint32_t node : live_) {
    if (in_cycle_[node] != 0) continue;
    others_.push_back(node);
    if (!contracted(node)) first_contracted_ = others_.size();
  }
  const std::size_t count = others_.size();
  best_in_.resize(count);
  best_in_rank_.resize(count);
  best_in_arc_.resize(count);
  best_out_.resize(count);
  best_out_rank_.resize(count);
  best_out_arc_.resize(count);
  equal_to_head_.assign(count, 0);
  score_as_dependent(reader, total);
  score_as_head(reader);

  const std::int32_t rows = take_rows();
  NodeRows& node_rows = node_rows_[static_cast<std::size_t>(rows)];
  node_rows.incoming.resize(size_);
  node_rows.incoming_arcs.resize(size_);
  node_rows.outgoing.resize(size_);
  node_rows.outgoing_arcs.resize(size_);
  for (std::size_t o = 0; o < count; ++o) {
    const std::uint32_t other = others_[o];
    node_rows.incoming[other] = best_in_[o];
    node_rows.incoming_arcs[other] = best_in_arc_[o];
    if (other == 0) {
      node_rows.outgoing[0] = kMinusInfinity;
      continue;
    }
    node_rows.outgoing[other] = best_out_[o];
    node_rows.outgoing_arcs[other] = best_out_arc_[o];
  }

  // Nodes whose head is in the cycle now take the cycle, unless another live node ties with it:
  // the cycle ranks last, so that node wins.
  rescan_.clear();
  rescan_after_.clear();
  for (std::size_t o = 0; o < count; ++o) {
    const std::uint32_t node = others_[o];
    if (node == 0 || head_[node] == 0) continue;
    ties_[node] = ties_[node] - equal_to_head_[o] + (best_out_[o] == head_score_[node] ? 1u : 0u);
    if (in_cycle_[head_[node]] != 0) {
      if (ties_[node] == 1)
        head_[node] = members_[0];
      else
        rescan_.push_back(node), rescan_after_.push_back(node_[head_[node]]);
    }
  }

  for (const std::uint32_t member : members_) {
    in_cycle_[member] = 0;
    if (contracted(member)) free_rows_.push_back(rows_of_[member]);
    rows_of_[member] = kOriginal;
  }
  const std::uint32_t slot = members_[0];
  rows_of_[slot] = rows;
  node_[slot] = id;
  ++contraction_count_;
  live_.swap(others_);
  live_.push_back(slot);

  // The new node's scores as a dependent are the live nodes' in rank order.
  take_greedy_head(slot, [&](std::size_t o) { return best_in_[o]; });
  std::vector<std::uint32_t>& changed = members_;  // reused: the members are no longer needed
  changed.assign(rescan_.begin(), rescan_.end());
  for (std::size_t r = 0; r < changed.size(); ++r)
    resume_greedy_head(reader, changed[r], rescan_after_[r]);
  changed.push_back(slot);
  // A new cycle holds the contracted node or a node whose head moved.
  rescan_.clear();
  for (const std::uint32_t node : changed) register_cycles_through(node);
  for (const std::uint32_t node : rescan_) in_cycle_[node] = 0;
}

template <typename T>
HeadList ArborescenceSolver::expand(const Reader<T>& reader) {
  for (const std::uint32_t node : live_) {
    if (node == 0) continue;
    entering_[node_[node]] = entry(reader, node, head_[node]).arc;
  }
  record_start_.push_back(static_cast<std::uint32_t>(record_node_.size()));
  // Latest contraction first: the arc entering a contracted node enters the member that holds
  // its dependent; every other member keeps its arc of the cycle.
  for (std::size_t c = contraction_count_; c-- > 0;) {
    const auto id = static_cast<std::uint32_t>(size_ + c);
    const auto arc = entering_[id];
    std::uint32_t holder = arc.first;
    while (parent_[holder] != id) holder = parent_[holder];
    for (std::uint32_t r = record_start_[c]; r < record_start_[c + 1]; ++r) {
      const std::uint32_t member = record_node_[r];
      entering_[member] = member == holder ? arc : record_arc_[r];
    }
  }
  HeadList heads(size_, 0);
  for (std::size_t p = 1; p < size_; ++p) heads[p] = entering_[p].second;
  return heads;
}

template <typename T>
HeadList ArborescenceSolver::solve(const ArcGraph<T>& graph) {
  const std::size_t size = graph.size;
  if (size == 0) return {};
  reset(size);
  const Reader<T> reader{graph, size};

  for (std::uint32_t p = 1; p < size; ++p) {
    const RowMaximum& best = graph.maxima[p];
    const double root_score = graph.root_column[p];
    if (best.column != 0 && best.value > rank_of(root_score)) {
      head_[p] = best.column;
      head_score_[p] = best.value;
      ties_[p] = best.ties;
    } else {
      head_[p] = 0;
      head_score_[p] = root_score;
      ties_[p] = 1;
    }
  }
  // The cycles of the greedy heads: each walk stops at the root, at a node an earlier walk
  // visited, or on its own path (a cycle).
  for (std::uint32_t p = 1; p < size; ++p) {
    if (visited_[p] != 0) continue;
    const std::uint32_t stamp = ++visit_stamp_;
    std::uint32_t at = p;
    while (at != 0 && visited_[at] == 0) {
      visited_[at] = stamp;
      at = head_[at];
    }
    if (at == 0 || visited_[at] != stamp) continue;
    std::uint32_t smallest = at;
    for (std::uint32_t m = head_[at]; m != at; m = head_[m]) smallest = std::min(smallest, m);
    cycles_.emplace_back(smallest, at);
  }

  while (!cycles_.empty()) {
    // The cycle whose smallest member ranks last goes first.
    const auto last = std::max_element(cycles_.begin(), cycles_.end());
    const std::uint32_t slot = last->second;
    *last = cycles_.back();
    cycles_.pop_back();
    contract(reader, slot);
  }
  return expand(reader);
}

template HeadList ArborescenceSolver::solve<float>(const ArcGraph<float>&);
template HeadList ArborescenceSolver::solve<double>(const ArcGraph<double>&);

}  // namespace corvane
