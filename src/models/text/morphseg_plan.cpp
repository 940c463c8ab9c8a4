/*
 * Exposes the segmenter: single words, word lists and documents all end in Impl::segment_many,
 * which normalises each word, prepares each distinct normalised word once, groups those words by
 * character count and sends each group through predict_batch. Document calls first gather every
 * word of every document into one list so batches span documents, and store the morphemes only
 * after the whole run has succeeded.
 */
#include "models/text/morphseg_plan.h"

#include <map>
#include <span>
#include <utility>

#include "core/code_point_index.h"
#include "core/errors.h"
#include "core/unicode_case.h"
#include "models/shared/document_road.h"
#include "models/text/morphseg_model.h"

namespace corvane {

MorphSegPlan::MorphSegPlan(std::filesystem::path bundle_path, bool verify_checksums)
    : impl_(load_plan<MorphSegModelError>([&] {
        return std::make_unique<Impl>(std::move(bundle_path), verify_checksums);
      })) {}

MorphSegPlan::~MorphSegPlan() = default;

const ModelBundle& MorphSegPlan::bundle() const { return *impl_->bundle; }

std::vector<std::string> MorphSegPlan::segment(const std::string& word) const {
  // A one-element span gives a one-element result, so front() always exists; moving it out avoids
  // copying the morpheme list.
  return std::move(impl_->segment_many(std::span(&word, 1)).front());
}

std::vector<std::vector<std::string>> MorphSegPlan::segment_many(
    const std::vector<std::string>& words) const {
  return impl_->segment_many(words);
}

namespace {

using MorphSegRoad = DocumentRoad<Word, std::string, std::vector<std::string>>;

// Every word of every document in one segmentation, so that batches span documents; nothing
// is stored before all of it has succeeded.
MorphSegRoad document_road(const MorphSegPlan::Impl& plan) {
  MorphSegRoad road;
  road.gather = [](const Document& document, MorphSegRoad::Items& items) {
    for (const Word& word : document.iter_words()) items.add(word, word.text());
  };
  // The callback holds plan by reference, so the road must not outlive the call that built it.
  road.run = [&plan](std::span<const std::string> words) { return plan.segment_many(words); };
  road.store = [](Word& word, std::vector<std::string>&& morphemes) {
    word.set_morphemes(morphemes);
  };
  return road;
}

}  // namespace

Document MorphSegPlan::process(Document document) const {
  return document_road(*impl_).annotate(std::move(document), DocumentFailureRule::kStoreNothing);
}

std::vector<Document> MorphSegPlan::process_many(std::vector<Document> documents) const {
  return document_road(*impl_).annotate(std::move(documents), DocumentFailureRule::kStoreNothing);
}

std::vector<std::int64_t> MorphSegPlan::Impl::source_ids(
    const std::vector<std::string>& characters) const {
  std::vector<std::int64_t> ids;
  ids.reserve(characters.size());
  for (const std::string& character : characters) {
    const auto found = source_index.find(character);
    // Id 1 is <UNK>, which the load-time vocabulary check places there.
    ids.push_back(found == source_index.end() ? 1 : found->second);
  }
  return ids;
}

MorphSegWord MorphSegPlan::Impl::prepare(const std::string& normalized) const {
  const CodePointIndex index(normalized);
  MorphSegWord word;
  word.characters.reserve(index.size());
  // Each slice is one code point, so a character may span several UTF-8 bytes.
  for (std::uint64_t i = 0; i < index.size(); ++i)
    word.characters.emplace_back(index.slice(i, i + 1));
  word.ids = source_ids(word.characters);
  return word;
}

std::vector<std::vector<std::string>> MorphSegPlan::Impl::segment_many(
    std::span<const std::string> words) const {
  // A word's morphemes depend only on its normalised text, and running text repeats its words:
  // each distinct normalised word goes through the network once and its morphemes serve every
  // occurrence.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  NameMap<std::size_t> slots;
  std::vector<std::size_t> slot_of(words.size(), kNone);
  std::vector<MorphSegWord> distinct;
  // Word length -> the distinct words of that length, in input order; ascending lengths.
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (std::size_t j = 0; j < words.size(); ++j) {
    std::string normalized = normalize_nfkc_casefold(words[j]);
    // Such a word keeps slot kNone and ends with an empty morpheme list.
    if (normalized.empty()) continue;  // no characters: no morphemes
    // The map keys on the normalised text, so a repeat finds the existing slot and prepares
    // nothing; e.g. "The" and "the" share one slot once case folding makes them equal.
    const auto [slot, added] = slots.try_emplace(std::move(normalized), distinct.size());
    if (added) {
      // prepare reads the key stored in the map, since normalized has been moved from.
      distinct.push_back(prepare(slot->first));
      // Grouping by length lets every pass run without padding, which predict_batch requires of
      // its members.
      groups[distinct.back().ids.size()].push_back(slot->second);
    }
    slot_of[j] = slot->second;
  }
  std::vector<std::vector<std::string>> distinct_results(distinct.size());
  // Groups run in ascending length, and each writes only its own members' entries of
  // distinct_results.
  for (const auto& [length, members] : groups) predict_batch(distinct, members, distinct_results);

  std::vector<std::vector<std::string>> results(words.size());
  for (std::size_t j = 0; j < words.size(); ++j)
    if (slot_of[j] != kNone) results[j] = distinct_results[slot_of[j]];
  return results;
}

}  // namespace corvane
