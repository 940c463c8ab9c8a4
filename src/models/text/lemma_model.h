#pragma once

// The loaded lemmatizer (LemmaPlan::Impl): a dictionary keyed by part-of-speech tag and word,
// and the character sequence-to-sequence model of the same bundle. Private to the
// lemmatizer's sources.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model_bundle.h"
#include "models/shared/seq2seq_model.h"
#include "models/text/lemma_plan.h"
#include "models/shared/model_plan.h"

namespace corvane {

// Word to lemma, for one tag.
using LemmaTable = NameMap<std::string>;

// A word on its way to a lemma: the text it is looked up and predicted under (lower-cased for
// a caseless model) and its tag ("_" when the word has none).
struct LemmaQuery {
  std::string word;
  std::string tag;
};

struct LemmaPlan::Impl {
  // The tag of a word that has none, for the dictionary and the model alike.
  static constexpr const char* kNoTag = "_";

  Impl(std::filesystem::path bundle_path, bool verify_checksums);

  // The lemma under the word's own tag, else under the wildcard tag "*".
  std::optional<std::string> lookup_dictionary(std::string_view word, std::string_view tag) const;

  // What the word and its tag are looked up and predicted as.
  LemmaQuery query(const std::string& word, const std::optional<std::string>& tag) const;
  // The lemma when the dictionary (or the absence of a model) decides it; nothing when the
  // model has to predict.
  std::optional<std::string> decide_without_model(const LemmaQuery& query) const;
  // The lemma from the model's prediction for the query's word.
  std::string lemma_from_prediction(const LemmaQuery& query,
                                    const Seq2SeqPrediction& prediction) const;

  std::string lemmatize(const std::string& word, const std::optional<std::string>& tag) const;
  // One lemma per word; every word the dictionary leaves open goes to the model in one batch.
  std::vector<std::string> lemmatize_many(const std::vector<std::string>& words,
                                          const std::vector<std::optional<std::string>>& tags) const;

  std::shared_ptr<const ModelBundle> bundle;  // first: destroyed last
  std::unique_ptr<const Seq2SeqModel> model;  // absent exactly when dict_only
  NameMap<LemmaTable> pos_dict;               // tag ("*": any tag) -> word -> lemma
  bool dict_only = false;
  bool ensemble_dict = false;
  bool caseless = false;
  bool pos = false;
};

}  // namespace corvane
