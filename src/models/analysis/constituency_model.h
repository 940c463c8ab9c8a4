#pragma once

// The loaded constituency parser (ConstituencyPlan::Impl): a bidirectional word LSTM that
// encodes each sentence once, and an in-order transition system whose every step is scored
// from the next word, the top of a transition-stack LSTM and the top of a constituent-stack
// LSTM. Private to the parser's sources.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/constituency_tree.h"
#include "core/document.h"
#include "core/model_bundle.h"
#include "models/analysis/constituency_plan.h"
#include "models/analysis/constituency_transitions.h"
#include "models/shared/char_lm_handle.h"
#include "models/shared/lstm_stack.h"
#include "models/shared/row_linear.h"
#include "models/shared/model_assets.h"
#include "models/shared/model_plan.h"

namespace corvane {

class TransformerAsset;

// One LSTM of the parser: its flat parameter list and its zero initial state, and the same
// LSTM on the shared kernel, which computes every row as it would alone.
struct ParserLstm {
  std::vector<at::Tensor> parameters;  // libtorch's flat order, biases on
  at::Tensor h0;                       // [layers x directions, 1, hidden] zeros
  at::Tensor c0;
  std::int64_t hidden = 0;
  bool bidirectional = false;
  // Null when a parameter is not floating point, which no LSTM runs.
  std::shared_ptr<const LstmStack> stack;

  // The LSTM over `input` [B, T, I] with the rows' lengths, from `h0`, `c0` [layers x
  // directions, B, H] (undefined: the zero state): outputs and final states in the element
  // type of the input.
  LstmRun run(const at::Tensor& input, std::span<const std::int64_t> lengths,
              const at::Tensor& h0 = {}, const at::Tensor& c0 = {}) const;
};

// The outcome of one sentence's parse: its tree, or the failure that ended it.
struct SentenceParse {
  std::optional<ConstituencyTree> tree;
  std::exception_ptr error;
};

struct ConstituencyPlan::Impl {
  std::shared_ptr<const ModelBundle> bundle;  // first: destroyed last
  TensorTable tensors;
  UnitIdMap pretrain_vocab;
  UnitIdMap delta_vocab;
  UnitIdMap tag_vocab;
  std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> root_labels;
  std::vector<ConstituencyTransition> transitions;
  CharLMPtr forward_charlm;
  CharLMPtr backward_charlm;
  std::unique_ptr<TransformerAsset> transformer;
  ParserLstm word_lstm;
  ParserLstm transition_lstm;
  ParserLstm constituent_lstm;
  // The word LSTM's outputs projected to the parser's width, each word's row from that row
  // alone.
  RowLinear word_to_constituent;
  std::vector<std::pair<at::Tensor, at::Tensor>> output_layers;  // (weight, bias)

  std::int64_t hidden_size = 0;
  std::int64_t transition_hidden_size = 0;
  std::int64_t tag_embedding_dim = 0;
  std::int64_t transition_embedding_dim = 0;
  std::int64_t delta_embedding_dim = 0;
  std::int64_t num_lstm_layers = 0;
  std::int64_t num_output_layers = 0;
  std::int64_t unary_limit = 0;
  std::int64_t word_input_size = 0;  // width of a word's features entering the word LSTM

  bool sentence_boundaries = false;
  bool uses_xpos = false;
  bool lower = false;
  bool has_shift = false;
  bool has_close = false;

  Impl(std::filesystem::path path, bool verify_checksums);
  ~Impl();

  // Loading: the architecture gates, configuration, transition table and vocabularies; the
  // character language models and the transformer; the presence of every tensor, the embedding
  // rows and hidden widths; the output layers and the three LSTMs with every size they read.
  void load_assets(const JsonCursor& assets);
  void read_transitions(const JsonCursor& table);
  void load_encoders(const JsonCursor& assets);
  void validate_tensors() const;
  void build_output_layers();
  void build_lstms();
  // The tensor of that name; ConstituencyModelError "missing constituency tensor: '<name>'".
  const at::Tensor& tensor(std::string_view name) const;
  // The flat parameter list of the LSTM under `prefix`, one or two directions.
  std::vector<at::Tensor> lstm_weights(std::string_view prefix, bool bidirectional) const;

  // Word encoding: for each sentence its word rows [T + 2, hidden] (the row before the first
  // word, one per word, the row after the last).
  std::int64_t pretrain_id(const std::string& word) const;
  // The sentences are given by their positions in `words` and `tags`.
  std::vector<at::Tensor> encode_words(const std::vector<std::vector<std::string>>& words,
                                       const std::vector<std::vector<std::string>>& tags,
                                       std::span<const std::size_t> sentences) const;

  // Parses every sentence, each on its own but stepped together in batches; a sentence that
  // fails leaves its failure in its result and the others go on. Words and tags must pair up.
  std::vector<SentenceParse> parse_sentences(const std::vector<std::vector<std::string>>& words,
                                             const std::vector<std::vector<std::string>>& tags) const;

  std::vector<ConstituencyTree> parse_many(const std::vector<std::vector<std::string>>& sentences,
                                           const std::vector<std::vector<std::string>>& tags) const;
  Document process(Document document) const;
  std::vector<Document> process_many(std::vector<Document> documents) const;
};

}  // namespace corvane
