#pragma once

// The maximum spanning arborescence of a dense score matrix in O(N^2) per decode: cycles of the
// greedy heads are contracted one at a time, the new node keeps an incoming and an outgoing
// score row of its own, and only the rows that pointed into the cycle look again for a head.
//
// The result is the one of the level-by-level contraction (every level rebuilt as a smaller
// matrix, the greedy heads taken afresh, the cycle whose smallest position is largest contracted
// first, the new node placed after every other): the contracted scores are computed with the same
// operations in the same order, and a contracted node ranks after every node that existed before
// it, as its position in the smaller matrix does. So ties are broken the same way, and a NaN score
// never wins, exactly as there.
//
// The matrix is read in place and never copied: its entries come from a table held row-major and
// column-major (so that a row and a column are both read in order), its root column is passed
// apart (the single-root rule rewrites it), and any rows may be replaced whole (the relation
// repair steers a few dependents). The solver keeps its buffers between calls.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvane {

using HeadList = std::vector<std::int64_t>;

// The largest entry of one row among the heads 1 .. N-1, the row's own position left out: the
// first column that holds it (0 when no entry is above -inf) and how many columns hold it.
struct RowMaximum {
  std::uint32_t column = 0;
  std::uint32_t ties = 0;
  double value = -std::numeric_limits<double>::infinity();
};

template <typename T>
RowMaximum row_maximum(const T* row, std::size_t size, std::size_t own_position);

// A square score matrix as the solver reads it: entry [i][j] is the score of position j heading
// position i, position 0 the root. The diagonal and row 0 are never read (nothing heads itself,
// the root has no head).
template <typename T>
struct ArcGraph {
  std::size_t size = 0;
  const T* rows = nullptr;     // entry [i][j] at i * size + j
  const T* columns = nullptr;  // the same table, entry [i][j] at j * size + i
  // Entry [i][0] of every row, replaced rows included; the table's column 0 is never read.
  const double* root_column = nullptr;
  // Every row's maximum over heads 1 .. N-1 (of its replacement where the row is replaced).
  const RowMaximum* maxima = nullptr;
  // Per row: null, or the row's entries (1 .. N-1 read; entry 0 unused) that replace the
  // table's. Null as a whole when no row is replaced.
  const double* const* replacement = nullptr;
};

class ArborescenceSolver {
 public:
  // The maximum spanning arborescence rooted at position 0 (entry 0 of the result is 0).
  template <typename T>
  HeadList solve(const ArcGraph<T>& graph);

  // Cycles contracted by the last solve.
  std::size_t contractions() const { return contraction_count_; }

 private:
  // The original arc (dependent and head positions of the input) that an entry stands for.
  using Arc = std::pair<std::uint32_t, std::uint32_t>;
  struct Entry {
    double value;
    Arc arc;
  };
  // A contracted node's scores as a dependent (by head slot) and as a head (by dependent slot),
  // with the arcs they stand for.
  struct NodeRows {
    std::vector<double> incoming;
    std::vector<Arc> incoming_arcs;
    std::vector<double> outgoing;
    std::vector<Arc> outgoing_arcs;
  };
  static constexpr std::int32_t kOriginal = -1;

  template <typename T>
  struct Reader;

  void reset(std::size_t size);
  bool contracted(std::uint32_t slot) const { return rows_of_[slot] != kOriginal; }
  const NodeRows& rows_of(std::uint32_t slot) const {
    return node_rows_[static_cast<std::size_t>(rows_of_[slot])];
  }
  // Whether the entry (dependent, head) is held by the head's outgoing row (else by the
  // dependent's incoming row, or by the input when both are positions of it).
  bool held_by_head(std::uint32_t dependent, std::uint32_t head) const {
    return contracted(head) && (!contracted(dependent) || node_[dependent] < node_[head]);
  }
  template <typename T>
  Entry entry(const Reader<T>& reader, std::uint32_t dependent, std::uint32_t head) const;
  template <bool kAsDependent, typename T, typename Visit>
  void for_each_entry(const Reader<T>& reader, std::uint32_t member, std::size_t first,
                      Visit visit) const;
  template <typename T>
  void score_as_dependent(const Reader<T>& reader, double total);
  template <typename T>
  void score_as_head(const Reader<T>& reader);
  template <typename Score>
  void take_greedy_head(std::uint32_t slot, Score score);
  template <typename T>
  void resume_greedy_head(const Reader<T>& reader, std::uint32_t slot, std::uint32_t after_rank);
  template <typename T>
  void contract(const Reader<T>& reader, std::uint32_t cycle_slot);
  void register_cycles_through(std::uint32_t start);
  std::int32_t take_rows();
  template <typename T>
  HeadList expand(const Reader<T>& reader);

  std::size_t size_ = 0;
  std::size_t contraction_count_ = 0;
  // Per slot. A contracted node lives in the slot of its first member.
  // Node id: the position, or size + contraction index. It is also the node's rank: positions
  // in order, then contracted nodes oldest first, as in the level-by-level matrices.
  std::vector<std::uint32_t> node_;
  std::vector<std::uint32_t> head_;
  std::vector<double> head_score_;    // the entry of the current head, as stored
  std::vector<std::uint32_t> ties_;   // live columns holding that score (when the head is not 0)
  std::vector<std::int32_t> rows_of_;  // index into `node_rows_`, or kOriginal
  std::vector<std::uint8_t> in_cycle_;
  std::vector<std::uint32_t> visited_;
  std::uint32_t visit_stamp_ = 0;
  // Live nodes in rank order: positions of the input, then contracted nodes oldest first.
  std::vector<std::uint32_t> live_;
  std::vector<NodeRows> node_rows_;
  std::vector<std::int32_t> free_rows_;
  // Cycles of the current greedy heads: (rank of the smallest member, a member's slot).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cycles_;
  // Per node id: the contracted node it went into, and the arc that enters it.
  std::vector<std::uint32_t> parent_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entering_;
  // Per contraction: its members' node ids and the arcs of the cycle that enter them.
  std::vector<std::uint32_t> record_start_;
  std::vector<std::uint32_t> record_node_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> record_arc_;
  // Scratch of one contraction. `others_` lists the live nodes outside the cycle in rank order
  // (the root first, then the other positions, then contracted nodes from `first_contracted_`);
  // the rest is indexed like it.
  std::vector<std::uint32_t> members_;
  std::vector<double> member_score_;
  std::vector<std::uint32_t> others_;
  std::size_t first_contracted_ = 0;
  std::vector<double> best_in_;
  std::vector<double> best_in_rank_;
  std::vector<Arc> best_in_arc_;
  std::vector<double> best_out_;
  std::vector<double> best_out_rank_;
  std::vector<Arc> best_out_arc_;
  std::vector<std::uint32_t> equal_to_head_;
  std::vector<std::uint32_t> rescan_;
  std::vector<std::uint32_t> rescan_after_;  // the rank of each rescanned node's old head
};

}  // namespace corvane
