#pragma once

// How the subwords of a document are cut into transformer windows. Each window holds at most
// `capacity` subwords (the window size less its opening and closing ids); it ends where the
// sentence that straddles its limit begins, so that no sentence that fits in a window is split
// across two, and only a sentence longer than a whole window is cut inside. Windows never
// overlap: every subword is encoded once.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace corvane {

// The [begin, end) subword ranges of the windows, in order, covering every subword once;
// `subword_sentences` holds the sentence id of each subword's word. `capacity` must be
// positive.
std::vector<std::pair<std::int64_t, std::int64_t>> coref_windows(
    std::span<const std::uint64_t> subword_sentences, std::int64_t capacity);

}  // namespace corvane
