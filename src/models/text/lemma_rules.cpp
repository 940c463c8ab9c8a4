// From a word and its tag to a lemma: the dictionary first where the configuration consults
// it, then the sequence-to-sequence model, whose text may be replaced by the word itself
// according to the predicted edit class. Every fallback returns the word as it was looked up
// (lower-cased for a caseless model), and an empty lemma is written "_".
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/errors.h"
#include "core/unicode_case.h"
#include "models/text/lemma_model.h"

namespace corvane {
namespace {

constexpr const char* kWildcardTag = "*";
constexpr const char* kEmptyLemma = "_";

// Edit classes: keep the predicted text, take the word as it is, take the word lower-cased.
constexpr std::int64_t kEditNone = 0;
constexpr std::int64_t kEditIdentity = 1;
constexpr std::int64_t kEditLower = 2;

struct QueryHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& key) const {
    const std::size_t word = std::hash<std::string_view>{}(key.first);
    return word ^ (std::hash<std::string_view>{}(key.second) + 0x9e3779b97f4a7c15ULL +
                   (word << 6) + (word >> 2));
  }
};

std::string or_empty_mark(std::string lemma) {
  return lemma.empty() ? std::string(kEmptyLemma) : std::move(lemma);
}

}  // namespace

std::optional<std::string> LemmaPlan::Impl::lookup_dictionary(std::string_view word,
                                                               std::string_view tag) const {
  for (const std::string_view key : {tag, std::string_view(kWildcardTag)}) {
    const auto table = pos_dict.find(key);
    if (table == pos_dict.end()) continue;
    const auto entry = table->second.find(word);
    if (entry != table->second.end()) return entry->second;
  }
  return std::nullopt;
}

LemmaQuery LemmaPlan::Impl::query(const std::string& word,
                                  const std::optional<std::string>& tag) const {
  return {caseless ? unicode_lower(word) : word, tag.value_or(kNoTag)};
}

std::optional<std::string> LemmaPlan::Impl::decide_without_model(const LemmaQuery& query) const {
  if (dict_only || ensemble_dict) {
    if (std::optional<std::string> found = lookup_dictionary(query.word, query.tag))
      return or_empty_mark(std::move(*found));
  }
  if (!model) return or_empty_mark(query.word);
  return std::nullopt;
}

std::string LemmaPlan::Impl::lemma_from_prediction(const LemmaQuery& query,
                                                   const Seq2SeqPrediction& prediction) const {
  std::string lemma = prediction.text;
  if (prediction.edit_class) {
    switch (*prediction.edit_class) {
      case kEditNone:
        break;
      case kEditIdentity:
        lemma = query.word;
        break;
      case kEditLower:
        lemma = unicode_lower(query.word);
        break;
      default:
        throw LemmaModelError("seq2seq returned an unknown lemma edit class");
    }
  }
  if (lemma.empty() || lemma.find("<UNK>") != std::string::npos) lemma = query.word;
  return or_empty_mark(std::move(lemma));
}

std::string LemmaPlan::Impl::lemmatize(const std::string& word,
                                       const std::optional<std::string>& tag) const {
  const LemmaQuery q = query(word, tag);
  if (std::optional<std::string> decided = decide_without_model(q)) return std::move(*decided);
  const Seq2SeqPrediction prediction =
      model->predict(q.word, q.tag, /*beam_size=*/std::nullopt, /*never_unk=*/false);
  return lemma_from_prediction(q, prediction);
}

std::vector<std::string> LemmaPlan::Impl::lemmatize_many(
    const std::vector<std::string>& words,
    const std::vector<std::optional<std::string>>& tags) const {
  if (words.size() != tags.size())
    throw LemmaModelError("lemma word and POS batches must have equal lengths");
  std::vector<std::string> lemmas(words.size());
  // The words the model predicts: their places in the result, queries, and the model's inputs.
  std::vector<std::size_t> places;
  std::vector<LemmaQuery> queries;
  for (std::size_t i = 0; i < words.size(); ++i) {
    LemmaQuery q = query(words[i], tags[i]);
    if (std::optional<std::string> decided = decide_without_model(q)) {
      lemmas[i] = std::move(*decided);
      continue;
    }
    places.push_back(i);
    queries.push_back(std::move(q));
  }
  if (queries.empty()) return lemmas;

  // Running text repeats its words: each distinct word (with its tag, when the model reads
  // tags) is predicted once, and its prediction serves every occurrence.
  const bool tagged = model->uses_pos();
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, QueryHash> slots;
  std::vector<std::size_t> slot_of(queries.size());
  std::vector<std::string> model_words;
  std::vector<std::optional<std::string>> model_tags;
  for (std::size_t k = 0; k < queries.size(); ++k) {
    const LemmaQuery& q = queries[k];
    const auto [slot, added] = slots.try_emplace(
        {q.word, tagged ? std::string_view(q.tag) : std::string_view()}, model_words.size());
    if (added) {
      model_words.push_back(q.word);
      model_tags.emplace_back(q.tag);
    }
    slot_of[k] = slot->second;
  }
  const std::vector<Seq2SeqPrediction> predictions = model->predict_many(
      model_words, model_tags, /*beam_size=*/std::nullopt, /*never_unk=*/false);
  for (std::size_t k = 0; k < queries.size(); ++k)
    lemmas[places[k]] = lemma_from_prediction(queries[k], predictions[slot_of[k]]);
  return lemmas;
}

}  // namespace corvane
