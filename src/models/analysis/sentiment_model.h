#pragma once

// The loaded sentiment classifier (SentimentPlan::Impl). Private to the classifier's sources.
//
// A batch of B token lists, padded to T positions, becomes word vectors x [B, T, W]: the
// pretrained embedding (a learned `unk` vector for unknown words), then optionally the extra
// embedding (added or appended), the forward and backward character language models' word
// vectors (optionally projected) and a transformer's word vectors. An optional two-layer
// bidirectional LSTM turns them into [B, T, W']. Every convolution filter then yields, per
// group of `maxpool_width` consecutive channels, the largest relu'd value over the group and
// all positions; fully connected layers (relu between them) map the pooled features to the
// class logits.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/model_bundle.h"
#include "models/analysis/sentiment_filter_bank.h"
#include "models/analysis/sentiment_plan.h"
#include "models/shared/char_lm_handle.h"
#include "models/shared/lstm_stack.h"
#include "models/shared/model_assets.h"
#include "models/shared/transformer_asset.h"
#include "models/shared/model_plan.h"

namespace corvane {

// One convolution filter: `height` positions tall and, for a two-dimensional filter, `width`
// columns wide, tiling the input width; a full-width filter spans the whole input width.
struct SentimentFilter {
  std::int64_t height = 0;
  std::int64_t width = 0;
  bool two_dimensional = false;
};

using TokenLists = std::vector<std::vector<std::string>>;

struct SentimentPlan::Impl {
  std::shared_ptr<const ModelBundle> bundle;  // first: destroyed last
  TensorTable tensors;
  UnitIdMap pretrain_vocab;
  UnitIdMap extra_vocab;            // word -> its first position in the extra vocabulary
  std::vector<std::string> labels;  // one per class; classification gives indices only
  std::vector<SentimentFilter> filters;
  std::vector<at::Tensor> bilstm_params;  // "bilstm.", two layers, when `bilstm`
  // The same BiLSTM on the shared kernel, when its parameters are floating (else null).
  std::unique_ptr<const LstmStack> bilstm_stack;
  std::string extra_wordvec_method;       // "NONE", "SUM" or "CONCAT"
  std::int64_t bilstm_hidden_dim = 0;
  std::int64_t maxpool_width = 0;
  std::int64_t num_classes = 0;
  std::int64_t charlm_projection = 0;
  // No batch is padded to fewer positions than this: the largest full-width filter's height and
  // two-dimensional filter's width, raised to the largest two-dimensional filter's height so
  // that every filter fits into every batch.
  std::int64_t min_padded_length = 0;
  std::int64_t fc_layer_count = 0;
  bool lower = false;
  bool bilstm = false;
  bool has_charlm_forward = false;
  bool has_charlm_backward = false;
  bool has_transformer = false;
  CharLMPtr charlm_forward;
  CharLMPtr charlm_backward;
  std::unique_ptr<TransformerAsset> transformer;
  // The full-width filters as one product, when they are all float32 (else null).
  std::unique_ptr<const FullWidthFilterBank> filter_bank;

  Impl(std::filesystem::path path, bool verify_checksums);

  // The tensor of that name; SentimentModelError "missing sentiment tensor: '<name>'".
  const at::Tensor& tensor(std::string_view name) const;
  // The BiLSTM's flat parameter list: per layer, forward then reverse, weight_ih, weight_hh,
  // bias_ih, bias_hh.
  std::vector<at::Tensor> lstm_weights() const;

  // The pretrained-vocabulary id of a word: its key, the key without a final single quote, its
  // lower-cased key, else 1 (unknown).
  std::int64_t pretrain_id(std::string_view word) const;

  // One class index per list, in input order (see SentimentPlan::classify_many).
  std::vector<std::int64_t> classify_many(const TokenLists& sentences,
                                          std::uint64_t batch_size) const;
  // The logits [B, num_classes] of one batch, padded to the batch's padded length.
  at::Tensor forward(const TokenLists& batch) const;

 private:
  // Loading: the architecture gates, configuration, filters, labels and vocabularies; the
  // character language models and the transformer; then every tensor checked against the
  // configuration, in turn: the word vectors (their width), the BiLSTM (the convolutions' input
  // width), the filters (the pooled features), the fully connected layers; last the BiLSTM's
  // kernel and the filter bank.
  void load_assets(const JsonCursor& assets);
  void read_filters(const JsonCursor& config);
  void load_encoders(const JsonCursor& assets);
  void validate_tensors(const JsonCursor& config);
  std::int64_t word_vector_width() const;
  std::int64_t check_bilstm(std::int64_t width) const;
  std::int64_t check_filters(std::int64_t conv_width) const;
  void check_output_layers(const JsonCursor& config, std::int64_t features);
  void build_network(std::int64_t width, std::int64_t conv_width);
  // [B, T, width]: the model's word vectors of each list (projected when charlm_projection > 0)
  // in the list's first rows, zeros elsewhere.
  at::Tensor charlm_features(const TokenLists& batch, std::int64_t padded_length,
                             const CharLM& model, std::string_view projection) const;
  at::Tensor transformer_features(const TokenLists& batch, std::int64_t padded_length) const;
  // The BiLSTM over every position of x [B, T, W], padding included, from zero states.
  at::Tensor run_bilstm(const at::Tensor& x) const;
  // The convolution, relu and pooling stage of filter n over x [B, T, W']: [B, features].
  at::Tensor pooled_filter(const at::Tensor& x, std::size_t n) const;
  // Every filter's pooled features side by side: [B, F].
  at::Tensor pooled_features(const at::Tensor& x) const;
};

}  // namespace corvane
