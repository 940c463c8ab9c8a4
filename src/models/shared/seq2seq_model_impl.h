#pragma once

// The implementation record of Seq2SeqModel, shared by its loading and encoder code
// (seq2seq_model.cpp) and its decoding code (seq2seq_decoder.cpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <ATen/core/Tensor.h>

#include "models/shared/lstm_stack.h"
#include "models/shared/model_assets.h"
#include "models/shared/seq2seq_model.h"

namespace corvane {

class ModelBundle;

// A vocabulary in both directions. Ids 0 to 3 are "<PAD>", "<UNK>", "<SOS>" and "<EOS>".
struct UnitVocabulary {
  std::vector<std::string> id2unit;
  UnitIdMap unit2id;
};

// The source of one word: "<SOS>", one id per character, "<EOS>". A character outside the
// vocabulary gets the extended id |id2unit| + k, k its place among the word's distinct unknown
// characters (oov_chars); only the copy mechanism can produce it.
struct CharIds {
  std::vector<std::int64_t> ids;
  std::vector<std::string> oov_chars;
};

// Encoder results of one word or of a batch sorted longest first.
struct EncodedBatch {
  at::Tensor outputs;  // [B, T', H]
  at::Tensor h;        // [B, H]
  at::Tensor c;        // [B, H]
  at::Tensor source;   // [B, R] raw source ids, extended ids kept, 0-padded
  at::Tensor mask;     // [B, T'] true at padded positions (undefined for one word)
  at::Tensor widths;   // [B] copy widths (undefined for one word)
  std::int64_t width = 0;  // the log-probability width of the batch
};

struct Seq2SeqModel::Impl {
  static constexpr std::int64_t kPad = 0;
  static constexpr std::int64_t kUnk = 1;
  static constexpr std::int64_t kSos = 2;
  static constexpr std::int64_t kEos = 3;

  Impl(std::filesystem::path bundle_path, bool verify_checksums);

  const at::Tensor& tensor(const std::string& name) const;
  std::vector<at::Tensor> encoder_weights() const;
  CharIds char_ids(const UnitVocabulary& vocabulary, const std::string& word) const;
  std::int64_t pos_id(const std::optional<std::string>& tag) const;
  // One word: outputs [1, L', H], h and c [1, H].
  std::tuple<at::Tensor, at::Tensor, at::Tensor> encode(const CharIds& source,
                                                        const std::optional<std::string>& pos) const;
  // Words already ordered longest first, with their tags.
  EncodedBatch encode_batch(const std::vector<const CharIds*>& sources,
                            const std::vector<const std::optional<std::string>*>& tags) const;
  // The edit class of every row of h.
  std::vector<std::int64_t> edit_classes(const at::Tensor& h) const;

  // One decoder step: log-probabilities [B, V or width], then the new h and c.
  std::tuple<at::Tensor, at::Tensor, at::Tensor> decoder_step(
      const at::Tensor& previous, const at::Tensor& h, const at::Tensor& c,
      const at::Tensor& outputs, const at::Tensor& source, std::int64_t width, bool never_unk,
      const at::Tensor& mask, const at::Tensor& widths) const;
  std::vector<std::int64_t> greedy_decode(const at::Tensor& outputs, at::Tensor h, at::Tensor c,
                                          const at::Tensor& source, std::int64_t width,
                                          bool never_unk) const;
  std::vector<std::vector<std::int64_t>> greedy_decode_batch(const EncodedBatch& batch,
                                                             bool never_unk) const;
  std::vector<std::int64_t> beam_search(const at::Tensor& outputs, const at::Tensor& h,
                                        const at::Tensor& c, const at::Tensor& source,
                                        std::int64_t width, std::int64_t beam_size,
                                        bool never_unk) const;
  std::string ids_to_text(const std::vector<std::int64_t>& ids, const CharIds& source) const;

  Seq2SeqPrediction predict(const std::string& word, const std::optional<std::string>& pos,
                            std::optional<std::int64_t> beam_size, bool never_unk) const;
  std::vector<Seq2SeqPrediction> predict_many(
      const std::vector<std::string>& words, const std::vector<std::optional<std::string>>& pos_tags,
      std::optional<std::int64_t> beam_size, bool never_unk) const;

  std::shared_ptr<const ModelBundle> bundle;
  UnitVocabulary chars;
  std::optional<UnitVocabulary> pos_vocab;
  std::unordered_map<std::string, at::Tensor> tensors;
  std::vector<at::Tensor> encoder_params;
  // The shared LSTM kernel over encoder_params when the encoder's tensors are float32 (other
  // element types keep libtorch's LSTM, which computes in their own precision).
  std::unique_ptr<const LstmStack> encoder_lstm;
  at::Tensor encoder_h0;
  at::Tensor encoder_c0;
  std::int64_t vocab_size = 0;
  std::int64_t emb_dim = 0;
  std::int64_t hidden_dim = 0;
  std::int64_t num_layers = 0;
  std::int64_t max_dec_len = 0;
  std::int64_t beam_size = 1;
  std::int64_t batch_size = 50;
  std::int64_t pos_dim = 0;
  bool pos = false;
  bool edit = false;
  bool copy = false;

  // The tensors every step uses, looked up once.
  at::Tensor embedding;
  at::Tensor pos_embedding;
  at::Tensor cell_weight_ih, cell_weight_hh, cell_bias_ih, cell_bias_hh;
  at::Tensor attention_in, attention_out;
  at::Tensor vocab_weight, vocab_bias;
  at::Tensor copy_weight, copy_bias;
  at::Tensor edit_weight0, edit_bias0, edit_weight2, edit_bias2;
};

// Reads a vocabulary node: "_id2unit" and "_unit2id", which must begin with the four special
// units. Throws JsonError or Seq2SeqModelError naming the node's path.
UnitVocabulary load_unit_vocab(const JsonCursor& node);

}  // namespace corvane
