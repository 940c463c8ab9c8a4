/*
 * Turns a document into the resolver's input, and the resolver's prediction back into the
 * document's coreference chains. gather_coref_words builds parallel word, sentence-id and speaker
 * lists. plan_coref_storing indexes those lists with the prediction's word positions and only
 * reads storage, so the same unchanged storage must be passed to both calls. apply_coref_storing
 * then drops empty words left by an earlier run, adds the planned ones and replaces the chains.
 */
#include "models/analysis/coref_documents.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/errors.h"

namespace corvane {
namespace {

// Also the text of a cluster that has no regular mention.
constexpr const char* kNoSpeaker = "_";
constexpr const char* kZeroText = "_";

CorefModelError crossed_boundary() {
  return CorefModelError("coref span crossed a sentence boundary");
}

}  // namespace

CorefDocumentWords gather_coref_words(const DocumentStorage& storage) {
  CorefDocumentWords input;
  for (std::uint32_t s = 0; s < storage.sentence_count(); ++s) {
    const std::uint32_t first = storage.sentence_first_word.at(s);
    // Sentence s ends where s + 1 begins, so sentence_first_word holds one bound more than there
    // are sentences.
    const std::uint32_t end = storage.sentence_first_word.at(s + 1);
    // A sentence without words takes no id, so that the ids stay below the word count.
    if (first == end) continue;
    // The number of sentences kept so far. For example, if sentence 1 of three is empty, sentences
    // 0 and 2 get ids 0 and 1.
    const std::uint64_t id = input.sentences.size();
    input.sentences.push_back(s);
    const std::string speaker = storage.pool.get(storage.sentence_speaker.at(s)).value_or(kNoSpeaker);
    for (std::uint32_t w = first; w < end; ++w) {
      input.words.push_back(storage.pool.at(storage.word_text.at(w)));
      input.sentence_ids.push_back(id);
      input.speakers.push_back(speaker);
    }
  }
  return input;
}

CorefStoring plan_coref_storing(const DocumentStorage& storage, const CorefDocumentWords& input,
                                const CorefPrediction& prediction) {
  const auto n = static_cast<std::int64_t>(input.words.size());
  // Checked before any cluster is read, so indexing a cluster's zero_words by c stays in range.
  if (prediction.span_clusters.size() != prediction.word_clusters.size() ||
      prediction.zero_words.size() != prediction.word_clusters.size())
    throw CorefModelError("coref prediction lists disagree in length");

  // The largest empty index at each (sentence, word id) once the earlier run's empty words are
  // gone: the build's own empty words, then those planned here.
  std::map<std::pair<std::uint32_t, std::int32_t>, std::int32_t> last_index;
  for (std::uint32_t s = 0; s < storage.sentence_count(); ++s) {
    for (const std::uint32_t w : storage.sentence_empty_words.at(s)) {
      // Words from built_word_count on were added by an earlier run and are removed by
      // apply_coref_storing, so their indexes are free again.
      if (w >= storage.built_word_count) continue;
      // A missing key starts at 0, so the first zero mention at a place gets empty index 1.
      std::int32_t& last = last_index[{s, storage.word_id.at(w)}];
      last = std::max(last, storage.word_empty_index.at(w));
    }
  }

  CorefStoring storing;
  for (std::size_t c = 0; c < prediction.word_clusters.size(); ++c) {
    const auto& heads = prediction.word_clusters[c];
    const auto& spans = prediction.span_clusters[c];
    if (spans.size() != heads.size()) throw CorefModelError("coref prediction lists disagree in length");
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> mentions;
    for (std::size_t p = 0; p < heads.size(); ++p)
      mentions.emplace_back(spans[p].first, spans[p].second, static_cast<std::int64_t>(heads[p]));
    // Tuples compare by start, then end, then head, which fixes the chain order.
    std::sort(mentions.begin(), mentions.end());
    // Sorted, so that a cluster of many words with many zero heads is not searched word by word.
    std::vector<std::uint64_t> zero_heads = prediction.zero_words[c];
    std::sort(zero_heads.begin(), zero_heads.end());

    std::vector<CorefMention> chain;
    std::optional<std::int32_t> representative;
    std::int64_t best_length = 0;
    std::int64_t best_proper = -1;
    std::int64_t representative_start = 0;
    std::int64_t representative_end = 0;
    for (const auto& [start, end, head] : mentions) {
      // The bounds are tested first, so the sentence_ids lookups below stay inside the words.
      if (start < 0 || start >= end || end > n ||
          input.sentence_ids[static_cast<std::size_t>(start)] !=
              input.sentence_ids[static_cast<std::size_t>(end - 1)])
        throw crossed_boundary();
      const std::uint64_t id = input.sentence_ids[static_cast<std::size_t>(start)];
      const std::uint32_t s = input.sentences.at(id);
      const std::int64_t first = storage.sentence_first_word.at(s);
      // binary_search needs zero_heads to be sorted, which it is above.
      if (std::binary_search(zero_heads.begin(), zero_heads.end(), static_cast<std::uint64_t>(head))) {
        // The omitted mention stands before the head: after the word whose 1-based id is the
        // head's 0-based position (0: before the first word).
        if (head < 0 || head >= n || input.sentence_ids[static_cast<std::size_t>(head)] != id)
          throw crossed_boundary();
        // For example, if the sentence starts at word 10 and the head is word 12, word_id is 2:
        // the empty word follows word 2 and stands before the head, word 3.
        const auto word_id = static_cast<std::int32_t>(head - first);
        const std::int32_t empty_index = ++last_index[{s, word_id}];
        WordSpec word;
        word.id = word_id;
        word.empty_index = empty_index;
        word.text = kZeroText;
        word.lemma = kZeroText;
        storing.empty_words.emplace_back(s, std::move(word));
        const WordPosition position{word_id, empty_index};
        // A zero mention starts and ends at its empty word and is never the representative.
        chain.emplace_back(static_cast<std::int32_t>(s), position, position);
        continue;
      }
      // Both bounds are offsets from the sentence's first word, taken from start and the exclusive
      // end.
      chain.emplace_back(static_cast<std::int32_t>(s),
                         WordPosition{static_cast<std::int32_t>(start - first), std::nullopt},
                         WordPosition{static_cast<std::int32_t>(end - first), std::nullopt});
      std::int64_t proper = 0;
      for (std::int64_t w = start; w < end; ++w) {
        const std::optional<std::string> upos = storage.pool.get(storage.word_upos.at(static_cast<std::size_t>(w)));
        if (upos && *upos == "PROPN") ++proper;
      }
      // Ties in length and proper-noun count keep the earlier mention. The first regular mention
      // always wins its test, since its length is at least 1.
      if (end - start > best_length || (end - start == best_length && proper > best_proper)) {
        best_length = end - start;
        best_proper = proper;
        representative = static_cast<std::int32_t>(chain.size() - 1);
        representative_start = start;
        representative_end = end;
      }
    }
    // A cluster made only of zero mentions keeps "_" and no representative.
    std::string text = kZeroText;
    if (representative) {
      text.clear();
      for (std::int64_t w = representative_start; w < representative_end; ++w) {
        if (w > representative_start) text += ' ';
        text += input.words[static_cast<std::size_t>(w)];
      }
    }
    storing.chains.emplace_back(static_cast<std::int32_t>(c), std::move(chain), std::move(text),
                                representative);
  }
  return storing;
}

void apply_coref_storing(DocumentStorage& storage, const CorefStoring& storing) {
  // The earlier run's empty words go first, so the indexes planned after them are free.
  storage.remove_added_empty_words();
  for (const auto& [sentence, word] : storing.empty_words) storage.add_empty_word(sentence, word);
  storage.set_coref_chains(storing.chains);
}

}  // namespace corvane
