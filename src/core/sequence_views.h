#pragma once

// Read-only strided views over a document's sentences, tokens, words and entity spans, and over
// a tree's children. A view is a few numbers (start, signed step, count) over shared data that
// makes handles on demand; slicing and reversing make new views without copying elements.

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/constituency_tree.h"
#include "core/document_handles.h"

namespace corvane {

namespace detail {

// Start, step and count of a view, and the arithmetic shared by every view. Slicing and
// reversal check their arithmetic and give a view of at most one element the step 1, so that
// composing slices never overflows.
struct ViewShape {
  std::uint64_t start = 0;
  std::int64_t step = 1;
  std::uint64_t count = 0;

  // The underlying number of position i (i < count), in wrap-around arithmetic.
  std::uint64_t element(std::uint64_t i) const {
    return start + i * static_cast<std::uint64_t>(step);
  }
  // A Python-style index (negative counts from the end once) as a position; throws
  // std::out_of_range with `message` when it is outside the view.
  std::uint64_t position(std::int64_t i, const char* message) const;
  // Positions a, a + b, ..., c of them, as computed from a Python slice against count.
  ViewShape slice(std::int64_t a, std::int64_t b, std::uint64_t c) const;
  ViewShape reversed() const;
};

inline constexpr const char* kIndexOutsideSequence = "index is outside the sequence";
inline constexpr const char* kTreeIndexOutsideSequence = "tree index is outside the sequence";

// Range-for support for the views: walks positions 0 to count - 1.
template <typename View>
class PositionIterator {
 public:
  using value_type = decltype(std::declval<const View&>().at(0));
  using difference_type = std::ptrdiff_t;

  PositionIterator() = default;
  PositionIterator(const View* view, std::uint64_t position) : view_(view), position_(position) {}
  value_type operator*() const { return view_->at(static_cast<std::int64_t>(position_)); }
  PositionIterator& operator++() {
    ++position_;
    return *this;
  }
  PositionIterator operator++(int) {
    auto before = *this;
    ++position_;
    return before;
  }
  bool operator==(const PositionIterator& other) const { return position_ == other.position_; }

 private:
  const View* view_ = nullptr;
  std::uint64_t position_ = 0;
};

}  // namespace detail

// An iterator object over its own copy of a view, as Python's iterators see it: it takes the
// count when it is made and yields the element at each position until it reaches that count.
template <typename View>
class ViewIterator {
 public:
  using Element = decltype(std::declval<const View&>().at(0));

  explicit ViewIterator(View view) : view_(std::move(view)), count_(view_.size()) {}
  // The next element, or nothing once the count is reached (and on every later call).
  std::optional<Element> next() {
    if (position_ >= count_) return std::nullopt;
    Element element = view_.at(static_cast<std::int64_t>(position_));
    ++position_;
    return element;
  }

 private:
  View view_;
  std::uint64_t count_;
  std::uint64_t position_ = 0;
};

namespace detail {

// What every view shares: its shape, its length, slicing, reversal and iteration. A view
// supplies at(i) and with_shape(shape), which makes the same view over other positions.
template <typename View>
class SequenceView {
 public:
  std::uint64_t size() const { return shape_.count; }
  std::uint64_t start() const { return shape_.start; }
  std::int64_t step() const { return shape_.step; }
  // Positions a, a + b, ..., c of them, as computed from a Python slice against size().
  View slice(std::int64_t a, std::int64_t b, std::uint64_t c) const {
    return self().with_shape(shape_.slice(a, b, c));
  }
  View reversed() const { return self().with_shape(shape_.reversed()); }
  ViewIterator<View> iter() const { return ViewIterator<View>(self()); }
  PositionIterator<View> begin() const { return {&self(), 0}; }
  PositionIterator<View> end() const { return {&self(), shape_.count}; }

 protected:
  explicit SequenceView(ViewShape shape) : shape_(shape) {}

  ViewShape shape_;

 private:
  const View& self() const { return static_cast<const View&>(*this); }
};

}  // namespace detail

// Sentences, tokens or spans: position i is the handle of index start + i * step.
template <typename Handle>
class DocumentSequence : public detail::SequenceView<DocumentSequence<Handle>> {
 public:
  DocumentSequence(std::shared_ptr<DocumentStorage> storage, std::uint64_t start, std::int64_t step,
                   std::uint64_t count)
      : DocumentSequence(std::move(storage), detail::ViewShape{start, step, count}) {}

  Handle at(std::int64_t i) const;
  bool contains(const Handle& handle) const;
  const std::shared_ptr<DocumentStorage>& storage() const { return storage_; }

 private:
  friend class detail::SequenceView<DocumentSequence>;
  DocumentSequence(std::shared_ptr<DocumentStorage> storage, detail::ViewShape shape)
      : detail::SequenceView<DocumentSequence>(shape), storage_(std::move(storage)) {}
  DocumentSequence with_shape(detail::ViewShape shape) const { return {storage_, shape}; }

  std::shared_ptr<DocumentStorage> storage_;
};

extern template class DocumentSequence<Sentence>;
extern template class DocumentSequence<Token>;
extern template class DocumentSequence<Span>;

// Words: position i is the word index start + i * step, or, with an index list, the list entry
// at that place. The list is shared by the view, its slices, its reversal and its iterators and
// never changes.
class WordSequence : public detail::SequenceView<WordSequence> {
 public:
  using IndexList = std::shared_ptr<const std::vector<std::uint32_t>>;

  WordSequence(std::shared_ptr<DocumentStorage> storage, std::uint64_t start, std::int64_t step,
               std::uint64_t count, IndexList list = nullptr)
      : WordSequence(std::move(storage), detail::ViewShape{start, step, count}, std::move(list)) {}
  static WordSequence from_indices(std::shared_ptr<DocumentStorage> storage,
                                   std::vector<std::uint32_t> indices);

  // The word index at a Python-style index.
  std::uint32_t index_at(std::int64_t i) const;
  Word at(std::int64_t i) const { return Word(storage_, index_at(i)); }
  // The sentence of a word is not compared, so the synthetic ROOT word is never contained.
  bool contains(const Word& word) const;
  const std::shared_ptr<DocumentStorage>& storage() const { return storage_; }
  const IndexList& list() const { return list_; }

 private:
  friend class detail::SequenceView<WordSequence>;
  WordSequence(std::shared_ptr<DocumentStorage> storage, detail::ViewShape shape, IndexList list)
      : SequenceView(shape), storage_(std::move(storage)), list_(std::move(list)) {}
  WordSequence with_shape(detail::ViewShape shape) const { return {storage_, shape, list_}; }
  // The word index of a position, or nothing when the position is outside the list.
  std::optional<std::uint64_t> word_index(std::uint64_t position) const;

  std::shared_ptr<DocumentStorage> storage_;
  IndexList list_;
};

// A tree's children: its own copy of the child list.
class TreeSequence : public detail::SequenceView<TreeSequence> {
 public:
  TreeSequence(std::vector<std::shared_ptr<const TreeNode>> nodes, std::uint64_t start,
               std::int64_t step, std::uint64_t count)
      : TreeSequence(std::move(nodes), detail::ViewShape{start, step, count}) {}

  ConstituencyTree at(std::int64_t i) const;
  // Identity of the node, not structural equality.
  bool contains(const ConstituencyTree& tree) const;

 private:
  friend class detail::SequenceView<TreeSequence>;
  TreeSequence(std::vector<std::shared_ptr<const TreeNode>> nodes, detail::ViewShape shape)
      : SequenceView(shape), nodes_(std::move(nodes)) {}
  TreeSequence with_shape(detail::ViewShape shape) const { return {nodes_, shape}; }

  std::vector<std::shared_ptr<const TreeNode>> nodes_;
};

}  // namespace corvane
