#pragma once

// The loaded coreference resolver (CorefPlan::Impl): the bundle's tensors, the transformer that
// encodes subwords, the word-to-subword table, and the sizes and flags of the configuration.
// Private to the resolver's sources.
//
// The model, word by word: subwords are encoded in windows of the transformer and pooled into
// one vector per word by an attention over the word's subwords; a bilinear "rough" scorer keeps
// the k best earlier words of each word as candidate antecedents; a feed-forward scorer rates
// each (word, candidate) pair from the two vectors, their product and a distance (and speaker)
// feature; the best candidate, when it beats a fixed dummy score, links the two words; linked
// words form clusters. A span predictor then widens each clustered word to its mention, and a
// zero-anaphora predictor marks the words before which an omitted mention stands.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/model_bundle.h"
#include "models/analysis/coref_plan.h"
#include "models/analysis/coref_prediction.h"
#include "models/analysis/coref_rough_candidates.h"
#include "models/shared/transformer_asset.h"
#include "models/shared/model_plan.h"

namespace corvane {

// The subwords of a word list, encoded: one row per subword, and the subwords of word i at
// rows [word_bounds[i], word_bounds[i + 1]).
struct CorefSubwords {
  at::Tensor rows;  // float32 [S, hidden_size]
  std::vector<std::int64_t> word_bounds;
};

// Where word i of a list stands, for the note of an error about it.
using WordPlaces = std::function<std::string(std::size_t)>;

struct CorefPlan::Impl {
  Impl(std::filesystem::path bundle_path, bool verify_checksums);

  const at::Tensor& tensor(std::string_view name) const;

  // The whole model over a checked word list (CorefPlan::resolve checks it). `place_of_word`,
  // when given, says where word i stands (in its document), for the note of an error about it.
  CorefPrediction predict(const std::vector<std::string>& words,
                          const std::vector<std::uint64_t>& sentence_ids,
                          const std::vector<std::string>& speakers,
                          const WordPlaces& place_of_word = {}) const;

  // The stages of predict, in order.
  CorefSubwords encode_subwords(const std::vector<std::string>& words,
                                const std::vector<std::uint64_t>& sentence_ids,
                                const WordPlaces& place_of_word = {}) const;
  at::Tensor word_embeddings(const CorefSubwords& subwords) const;
  CorefCandidates rough_candidates(const at::Tensor& words) const;
  // The antecedent column of every word (-1: none) and, with singletons, whether the word is
  // a cluster of its own when nothing links it.
  void choose_antecedents(const at::Tensor& words, const CorefCandidates& candidates,
                          const std::vector<std::string>& speakers,
                          std::vector<std::int64_t>& antecedents,
                          std::vector<bool>& singleton) const;
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> predict_spans(
      const at::Tensor& words, const std::vector<std::uint64_t>& sentence_ids,
      const std::vector<std::vector<std::int64_t>>& clusters) const;
  std::vector<std::vector<std::int64_t>> predict_zero_words(
      const at::Tensor& words, const std::vector<std::vector<std::int64_t>>& clusters) const;

  // Load-time steps (coref_loading.cpp): the required tensors (their names, in lookup order),
  // the shapes the scorers read, and their element type; the subword ids; derived tensors.
  void validate_tensors();
  std::vector<std::string> required_tensors() const;
  void check_shapes() const;
  void check_subword_ids() const;
  void derive_tensors();

  std::shared_ptr<const ModelBundle> bundle;  // first: destroyed last
  TensorTable tensors;
  std::unique_ptr<const TransformerAsset> transformer;
  NameMap<std::vector<std::int64_t>> tokenizer_map_ids;

  std::int64_t hidden_size = 0;
  std::int64_t embedding_size = 0;
  std::int64_t sp_embedding_size = 0;
  std::int64_t a_scoring_batch_size = 0;
  std::int64_t n_hidden_layers = 0;
  std::int64_t rough_k = 0;
  std::int64_t bert_window_size = 0;

  std::int64_t cls_id = -1;
  std::int64_t sep_id = -1;
  std::int64_t pad_id = -1;
  std::int64_t eos_id = -1;

  bool singletons = false;
  bool full_pairwise = false;
  bool use_zeros = false;

  // Derived at load from the scorers' first layers, whose input is a concatenation: each block
  // of that input meets its own columns of the weight, so the blocks that depend on one word
  // only are multiplied once per word instead of once per pair (see coref_scoring.cpp).
  //
  // The anaphoricity scorer's first layer (a_scorer.hidden.0, or a_scorer.out without hidden
  // layers) over [word, candidate, word * candidate, pair features]:
  at::Tensor pair_first_word;       // its columns for the word, [A, H] (a view)
  at::Tensor pair_first_candidate;  // for the candidate, [A, H] (a view)
  at::Tensor pair_first_product;    // for the product, [A, H] (a view)
  // Its pair-feature block applied to every pair feature, plus its bias: row
  // bucket (without full_pairwise) or same_speaker * 9 + bucket (with it), [9 or 18, A].
  at::Tensor pair_feature_rows;
  // The span predictor's first layer over [head, word, relative position embedding]:
  at::Tensor span_first_head;  // [F, H] (a view)
  at::Tensor span_first_word;  // [F, H] (a view)
  // Its position block applied to the 128 position embeddings, plus its bias, [128, F].
  at::Tensor span_position_rows;
};

}  // namespace corvane
