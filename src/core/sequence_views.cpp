/*
 * Implements the checked arithmetic of view shapes and the lookups of each view kind. position
 * turns a Python-style index into a position, element maps it to an underlying number, and each
 * view's at builds a handle, word or subtree from that number. slice and reversed only compute a
 * new shape, which a view wraps through with_shape around the same storage, index list or nodes.
 * Membership tests walk every position in turn.
 */
#include "core/sequence_views.h"

#include <limits>
#include <stdexcept>

#include "core/column_cell.h"

namespace corvane {

namespace detail {

namespace {

[[noreturn]] void throw_view_overflow() {
  throw std::overflow_error("sequence view arithmetic overflows");
}

}  // namespace

// Example: count 5, i -2 gives from_end 2 and position 3; i -6 gives from_end 6 and throws.
std::uint64_t ViewShape::position(std::int64_t i, const char* message) const {
  if (i < 0) {
    // -(i + 1) cannot overflow, unlike -i.
    const std::uint64_t from_end = static_cast<std::uint64_t>(-(i + 1)) + 1;
    if (from_end > count) throw std::out_of_range(message);
    return count - from_end;
  }
  if (static_cast<std::uint64_t>(i) >= count) throw std::out_of_range(message);
  return static_cast<std::uint64_t>(i);
}

// c is the slice length, a its first position and b its step. Only the first and last positions
// are checked, since every position between them lies between them. Example: count 10, a 8, b -3,
// c 3 gives last 2, so positions 8, 5, 2; with start 1, step 2 the new view starts at 17 with step
// -6.
ViewShape ViewShape::slice(std::int64_t a, std::int64_t b, std::uint64_t c) const {
  // An empty slice selects no position, so a and b are not checked.
  if (c == 0) return {start, 1, 0};
  // Every selected position must be a position of this view, which also keeps the composed
  // start and step within the numbers this view already reaches.
  if (a < 0 || static_cast<std::uint64_t>(a) >= count)
    throw std::out_of_range(kIndexOutsideSequence);
  const std::uint64_t first = element(static_cast<std::uint64_t>(a));
  if (c == 1) return {first, 1, 1};
  // In 128 bits, since b times c - 1 can exceed 64 bits.
  __int128 last = static_cast<__int128>(b) * static_cast<__int128>(c - 1);
  last += a;
  if (b == 0 || last < 0 || last >= static_cast<__int128>(count))
    throw std::out_of_range(kIndexOutsideSequence);
  std::int64_t composed;
  if (__builtin_mul_overflow(step, b, &composed)) throw_view_overflow();
  return {first, composed, c};
}

// Example: start 2, step 3, count 4 reaches 2, 5, 8, 11; the reversal starts at 11 with step -3.
ViewShape ViewShape::reversed() const {
  if (count == 0) return *this;
  if (count == 1) return {start, 1, 1};
  if (step == std::numeric_limits<std::int64_t>::min()) throw_view_overflow();
  return {element(count - 1), -step, count};
}

}  // namespace detail

template <typename Handle>
Handle DocumentSequence<Handle>::at(std::int64_t i) const {
  const auto& shape = this->shape_;
  const std::uint64_t index = shape.element(shape.position(i, detail::kIndexOutsideSequence));
  // Handles index in 32 bits; a number beyond that names no element.
  if (index > std::numeric_limits<std::uint32_t>::max())
    return Handle(storage_, std::numeric_limits<std::uint32_t>::max());
  return Handle(storage_, static_cast<std::uint32_t>(index));
}

template <typename Handle>
bool DocumentSequence<Handle>::contains(const Handle& handle) const {
  if (handle.storage() != storage_) return false;
  for (std::uint64_t i = 0; i < this->shape_.count; ++i)
    if (this->shape_.element(i) == handle.index()) return true;
  return false;
}

// at and contains are defined only here, so these three handle types are the ones the extern
// declarations in the header can use.
template class DocumentSequence<Sentence>;
template class DocumentSequence<Token>;
template class DocumentSequence<Span>;

WordSequence WordSequence::from_indices(std::shared_ptr<DocumentStorage> storage,
                                        std::vector<std::uint32_t> indices) {
  const auto count = indices.size();
  return WordSequence(std::move(storage), 0, 1, count,
                      std::make_shared<const std::vector<std::uint32_t>>(std::move(indices)));
}

// Without a list the shape's number is the word index itself; with one it is a place in the list,
// and a place past its end yields nothing.
std::optional<std::uint64_t> WordSequence::word_index(std::uint64_t position) const {
  const std::uint64_t element = shape_.element(position);
  if (!list_) return element;
  if (element >= list_->size()) return std::nullopt;
  return (*list_)[element];
}

std::uint32_t WordSequence::index_at(std::int64_t i) const {
  const auto index = word_index(shape_.position(i, detail::kIndexOutsideSequence));
  if (!index || *index >= kNoIndex) throw std::out_of_range(detail::kInvalidWordView);
  return static_cast<std::uint32_t>(*index);
}

bool WordSequence::contains(const Word& word) const {
  if (word.storage() != storage_ || word.is_root()) return false;
  for (std::uint64_t i = 0; i < shape_.count; ++i)
    if (word_index(i) == word.index()) return true;
  return false;
}

ConstituencyTree TreeSequence::at(std::int64_t i) const {
  const std::uint64_t position =
      shape_.element(shape_.position(i, detail::kTreeIndexOutsideSequence));
  if (position >= nodes_.size()) throw std::out_of_range(detail::kTreeIndexOutsideSequence);
  return ConstituencyTree::from_node(nodes_[position]);
}

bool TreeSequence::contains(const ConstituencyTree& tree) const {
  for (std::uint64_t i = 0; i < shape_.count; ++i) {
    const std::uint64_t position = shape_.element(i);
    // Compares node pointers, so an equal tree built elsewhere is not found.
    if (position < nodes_.size() && nodes_[position] == tree.node()) return true;
  }
  return false;
}

}  // namespace corvane
