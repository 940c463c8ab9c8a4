// Cutting a document's subwords into transformer windows: worked cases, and the rules checked
// over many random sentence layouts.
#include <cstdint>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "models/analysis/coref_windows.h"

namespace corvane {
namespace {

using Windows = std::vector<std::pair<std::int64_t, std::int64_t>>;

// One worked case: the sentence id of each subword, a window capacity in subwords, and the [begin,
// end) windows expected.
struct WindowCase {
  const char* name;
  std::vector<std::uint64_t> sentences;  // sentence id of each subword
  std::int64_t capacity;
  Windows expected;
};

TEST(CorefWindows, EndWhereTheStraddlingSentenceBegins) {
  // In the second case a window of 4 from subword 0 would split sentence 1, which runs from 2 to
  // 6, so the first window ends at 2 and the next holds all of sentence 1.
  const WindowCase cases[] = {
      {"whole sentences fill a window", {0, 0, 0, 1, 1, 2, 2, 2}, 5, {{0, 5}, {5, 8}}},
      {"a sentence that would straddle moves on", {0, 0, 1, 1, 1, 1}, 4, {{0, 2}, {2, 6}}},
      {"a sentence longer than a window is cut", {0, 0, 0, 0, 0, 0, 0}, 3, {{0, 3}, {3, 6}, {6, 7}}},
      {"the long sentence is cut only once it opens a window",
       {0, 1, 1, 1, 1, 1}, 3, {{0, 1}, {1, 4}, {4, 6}}},
      {"everything fits", {0, 1, 2}, 3, {{0, 3}}},
      {"one subword per window", {0, 1, 1}, 1, {{0, 1}, {1, 2}, {2, 3}}},
      {"no subwords", {}, 3, {}},
  };
  for (const WindowCase& c : cases)
    EXPECT_EQ(coref_windows(c.sentences, c.capacity), c.expected) << c.name;
  // A capacity of zero must throw, even when there is a subword to place.
  EXPECT_THROW(coref_windows(std::vector<std::uint64_t>{0}, 0), std::invalid_argument);
}

TEST(CorefWindows, CoverEverySubwordOnceAndSplitOnlySentencesLongerThanAWindow) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 500; ++trial) {
    // Capacities of 1 to 12 against sentences of 1 to 20 subwords make many sentences longer than
    // a window, and zero sentences gives empty documents.
    const std::int64_t capacity = 1 + static_cast<std::int64_t>(random() % 12);
    std::vector<std::uint64_t> sentences;
    std::vector<std::pair<std::int64_t, std::int64_t>> extents;  // [begin, end) per sentence
    const int count = static_cast<int>(random() % 8);
    for (int s = 0; s < count; ++s) {
      const auto length = static_cast<std::int64_t>(1 + random() % 20);
      extents.emplace_back(static_cast<std::int64_t>(sentences.size()),
                           static_cast<std::int64_t>(sentences.size()) + length);
      sentences.insert(sentences.end(), static_cast<std::size_t>(length), static_cast<std::uint64_t>(s));
    }
    const Windows windows = coref_windows(sentences, capacity);
    // The windows must tile the subwords: each begins where the last ended, is non-empty, holds at
    // most capacity subwords, and the last ends at the document's end.
    std::int64_t next = 0;
    for (const auto& [begin, end] : windows) {
      ASSERT_EQ(begin, next);
      ASSERT_LT(begin, end);
      ASSERT_LE(end - begin, capacity);
      next = end;
    }
    ASSERT_EQ(next, static_cast<std::int64_t>(sentences.size()));
    for (const auto& [first, last] : extents) {
      // A sentence longer than a window has to be cut, so only sentences that fit are checked to
      // lie inside exactly one window.
      if (last - first > capacity) continue;
      int holding = 0;
      for (const auto& [begin, end] : windows) holding += begin <= first && last <= end;
      EXPECT_EQ(holding, 1) << "a sentence of " << last - first << " subwords, capacity " << capacity;
    }
  }
}

}  // namespace
}  // namespace corvane
