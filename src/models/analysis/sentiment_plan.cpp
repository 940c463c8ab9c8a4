/*
 * Classifies sentences with the loaded model and stores the classes on documents. Every entry
 * point ends in Impl::classify_many, which splits sentences into token-budget batches, runs
 * forward on each batch and takes each logit row's best class with best_classes. process_many
 * flattens all documents' sentences into one list and then walks them again in the same order to
 * store the classes, so both loops must visit sentences identically.
 */
#include "models/analysis/sentiment_plan.h"

#include <cmath>
#include <utility>

#include <c10/core/InferenceMode.h>

#include "core/call_interruption.h"
#include "core/errors.h"
#include "models/analysis/sentiment_batches.h"
#include "models/analysis/sentiment_model.h"
#include "models/shared/char_lm.h"
#include "models/shared/torch_errors.h"

namespace corvane {
namespace {

// The index of each row's largest logit. A NaN never wins (a row of NaN alone gives 0), and
// among equal maxima the lowest index wins.
std::vector<std::int64_t> best_classes(const at::Tensor& logits) {
  // The copy to contiguous double lets each row be read as a plain array at r * columns. For [0.2,
  // NaN, 0.7, 0.7] the NaN is skipped, 0.7 at index 2 replaces 0.2, and index 3 only ties, so 2 is
  // kept.
  const at::Tensor values = logits.to(at::kDouble).contiguous();
  const std::int64_t rows = values.size(0);
  const std::int64_t columns = values.size(1);
  const double* data = values.const_data_ptr<double>();
  std::vector<std::int64_t> classes(static_cast<std::size_t>(rows), 0);
  for (std::int64_t r = 0; r < rows; ++r) {
    const double* row = data + r * columns;
    std::int64_t best = -1;
    for (std::int64_t c = 0; c < columns; ++c) {
      if (std::isnan(row[c])) continue;
      if (best < 0 || row[c] > row[best]) best = c;
    }
    classes[static_cast<std::size_t>(r)] = best < 0 ? 0 : best;
  }
  return classes;
}

}  // namespace

std::vector<std::int64_t> SentimentPlan::Impl::classify_many(const TokenLists& sentences,
                                                             std::uint64_t batch_size) const {
  std::vector<std::size_t> counts;
  counts.reserve(sentences.size());
  for (const auto& words : sentences) counts.push_back(words.size());
  const auto batches = token_budget_batches(counts, batch_size);
  // The language models' rows that an earlier call left and no other model took go.
  for (const CharLMPtr* model : {&charlm_forward, &charlm_backward})
    if (*model) (*model)->drop_rows_left();
  // A sentence placed in no batch keeps class 0. The language-model rows are dropped before this
  // early return, so they are dropped even for empty input.
  std::vector<std::int64_t> classes(sentences.size(), 0);
  if (batches.empty()) return classes;

  c10::InferenceMode guard;
  with_torch_errors_as<SentimentModelError>([&] {
    TokenLists lists;
    for (const auto& batch : batches) {
      // An interruption is checked between batches, before the next forward pass starts.
      interruption_point();
      lists.clear();
      for (const std::size_t i : batch) lists.push_back(sentences[i]);
      // Row j of the logits belongs to sentence batch[j], which puts the results back in input
      // order.
      const std::vector<std::int64_t> best = best_classes(forward(lists));
      for (std::size_t j = 0; j < batch.size(); ++j) classes[batch[j]] = best[j];
    }
  });
  return classes;
}

SentimentPlan::SentimentPlan(std::filesystem::path bundle_path, bool verify_checksums)
    : impl_(load_plan<SentimentModelError>([&] {
        return std::make_unique<Impl>(std::move(bundle_path), verify_checksums);
      })) {}

SentimentPlan::~SentimentPlan() = default;

const ModelBundle& SentimentPlan::bundle() const { return *impl_->bundle; }

std::int64_t SentimentPlan::classify(const std::vector<std::string>& tokens) const {
  // A one-sentence list yields exactly one class, so front() reads it.
  return impl_->classify_many({tokens}, kDefaultBatchSize).front();
}

std::vector<std::int64_t> SentimentPlan::classify_many(
    const std::vector<std::vector<std::string>>& sentences, std::uint64_t batch_size) const {
  return impl_->classify_many(sentences, batch_size);
}

Document SentimentPlan::process(Document document) const {
  std::vector<Document> documents;
  documents.push_back(std::move(document));
  return std::move(process_many(std::move(documents)).front());
}

// Every sentence of every document joins one classification, so that the batches are filled
// across documents; the classes are stored only once all are known.
std::vector<Document> SentimentPlan::process_many(std::vector<Document> documents) const {
  TokenLists sentences;
  for (const Document& document : documents) {
    for (const Sentence& sentence : document.sentences()) {
      std::vector<std::string>& tokens = sentences.emplace_back();
      for (const Token& token : sentence.tokens()) tokens.push_back(token.text());
    }
  }
  // If this call throws, the storing loop never runs, so no sentence gets a class unless all were
  // classified.
  const std::vector<std::int64_t> classes = impl_->classify_many(sentences, kDefaultBatchSize);
  std::size_t next = 0;
  for (const Document& document : documents) {
    for (Sentence sentence : document.sentences())
      sentence.set_sentiment(static_cast<std::int32_t>(classes[next++]));
  }
  return documents;
}

}  // namespace corvane
