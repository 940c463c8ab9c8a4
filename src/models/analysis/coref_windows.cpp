#include "models/analysis/coref_windows.h"

#include <algorithm>
#include <stdexcept>

namespace corvane {

std::vector<std::pair<std::int64_t, std::int64_t>> coref_windows(
    std::span<const std::uint64_t> subword_sentences, std::int64_t capacity) {
  if (capacity < 1) throw std::invalid_argument("coref window capacity must be positive");
  const auto total = static_cast<std::int64_t>(subword_sentences.size());
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  for (std::int64_t begin = 0; begin < total;) {
    const std::int64_t limit = std::min(total, begin + std::min(capacity, total - begin));
    std::int64_t end = limit;
    if (end < total) {
      // Back off to the first subword of the sentence that runs past the limit.
      const std::uint64_t straddling = subword_sentences[static_cast<std::size_t>(end)];
      while (end > begin && subword_sentences[static_cast<std::size_t>(end - 1)] == straddling) --end;
      // That sentence began with the window: it is longer than a window and is cut.
      if (end == begin) end = limit;
    }
    windows.emplace_back(begin, end);
    begin = end;
  }
  return windows;
}

}  // namespace corvane
