// Storing coreference chains: each mention is validated against the document and attached to
// the words it covers.
#include <stdexcept>

#include "core/document_storage.h"

namespace corvane {

void DocumentStorage::set_coref_chains(const std::vector<CorefChain>& chains) {
  // Earlier chains and every word's attachments are cleared, so the call replaces the chains
  // rather than adding to them.
  coref_chains.clear();
  for (auto& attachments : word_coref) attachments.clear();

  for (const CorefChain& given : chains) {
    // Each chain is copied once, and all of its attachments share that copy.
    auto chain = std::make_shared<CorefChain>(given);
    coref_chains.push_back(chain);
    const auto& mentions = chain->mentions();
    for (std::size_t i = 0; i < mentions.size(); ++i) {
      const CorefMention& mention = mentions[i];
      if (mention.sentence() < 0 ||
          static_cast<std::uint64_t>(mention.sentence()) >= sentence_count())
        throw std::out_of_range("a coreference mention has an invalid sentence index");
      const auto s = static_cast<std::uint32_t>(mention.sentence());
      const WordPosition& start = mention.start_word();
      const WordPosition& end = mention.end_word();

      if (mention.is_zero()) {
        if (start.id != end.id || !start.empty_index || !end.empty_index ||
            *start.empty_index != *end.empty_index)
          throw std::out_of_range("a zero coreference mention must name one empty word");
        bool found = false;
        // A linear scan over the sentence's empty words for the same id and empty index.
        for (std::uint32_t w : sentence_empty_words.at(s)) {
          if (word_id.at(w) == start.id && word_empty_index.at(w) == *start.empty_index) {
            // A zero mention is never marked representative.
            word_coref.at(w).emplace_back(chain, true, true, false);
            found = true;
            break;
          }
        }
        if (!found)
          throw std::out_of_range("a zero coreference mention has no matching empty word");
        continue;
      }

      const std::int64_t first = sentence_first_word.at(s);
      // Entries s and s+1 bound the sentence's regular words, so their difference is its regular
      // word count.
      const std::int64_t regular = static_cast<std::int64_t>(sentence_first_word.at(s + 1)) - first;
      // end.id is exclusive. start 1 and end 3 with first word 10 attach words 11 (start) and 12
      // (end). end.id equal to start.id passes but attaches nothing.
      if (start.id < 0 || end.id < start.id || end.id > regular)
        throw std::out_of_range("a coreference mention has an invalid word range");
      // The flag goes on every word of mention i.
      const bool representative = chain->representative_index() &&
                                  static_cast<std::size_t>(*chain->representative_index()) == i;
      for (std::int32_t w = start.id; w < end.id; ++w)
        word_coref.at(first + w).emplace_back(chain, w == start.id, w + 1 == end.id,
                                              representative);
    }
  }
}

}  // namespace corvane
