/*
 * Checks coreference values when they are built. A mention rejects a negative sentence, and a
 * chain rejects a negative index or an out-of-range representative. Word positions are left for
 * the document to check.
 */
#include "core/coref_chain.h"

#include <stdexcept>
#include <utility>

namespace corvane {

CorefMention::CorefMention(std::int32_t sentence, WordPosition start_word, WordPosition end_word)
    : sentence_(sentence), start_word_(start_word), end_word_(end_word) {
  if (sentence < 0)
    throw std::invalid_argument("a coreference mention sentence index cannot be negative");
}

CorefChain::CorefChain(std::int32_t index, std::vector<CorefMention> mentions,
                       std::string representative_text,
                       std::optional<std::int32_t> representative_index)
    : index_(index),
      mentions_(std::move(mentions)),
      representative_text_(std::move(representative_text)),
      representative_index_(representative_index) {
  if (index < 0) throw std::invalid_argument("a coreference chain index cannot be negative");
  // Negativity is checked before the size_t cast. With 3 mentions, 2 passes, while 3 and -1 throw;
  // nullopt skips the check.
  if (representative_index && (*representative_index < 0 ||
                               static_cast<std::size_t>(*representative_index) >= mentions_.size()))
    throw std::invalid_argument("the representative coreference mention index is invalid");
}

}  // namespace corvane
