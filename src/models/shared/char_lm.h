#pragma once

// One direction of a character-level LSTM language model. It reads a sentence as one stream of
// characters ("\n", then each word followed by " ") and returns, for every word, the LSTM state
// right after the word's separator; these rows serve as word features. A backward model reads
// the sentence reversed, words and characters alike, and still returns row i for word i.
//
// The tensors are zero-copy views into the bundle's read-only mapping: no operation may ever
// write to them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "models/shared/char_lm_handle.h"
#include "models/shared/char_lm_rows_cache.h"
#include "models/shared/json_cursor.h"
#include "models/shared/lstm_stack.h"
#include "models/shared/model_assets.h"

namespace corvane {

class ModelBundle;
namespace json {
class JsonValue;
}

class CharLM {
 public:
  // `assets` is the model's assets node (the root of a standalone bundle, or the node a host
  // model keeps for one direction); every tensor is looked up as prefix + name. Throws
  // CharLMModelError, JsonError (with "charlm assets" paths) or the bundle's ModelBundleError.
  CharLM(std::shared_ptr<const ModelBundle> bundle, std::string prefix,
         const json::JsonValue& assets);
  // The same from the node at its place in the assets file: messages still name "charlm assets"
  // paths, and a JsonError notes the value's path in the file
  // ("JSON path: assets.charlm.forward.config.char_hidden_dim").
  CharLM(std::shared_ptr<const ModelBundle> bundle, std::string prefix, const JsonCursor& node);
  ~CharLM();
  CharLM(const CharLM&) = delete;
  CharLM& operator=(const CharLM&) = delete;

  // One sentence: a [number of words, hidden] tensor in the weights' element type.
  at::Tensor encode(const std::vector<std::string>& words) const;

  // Several sentences: one tensor per sentence, in input order, each what encode gives, bit for
  // bit, whether its rows were computed here or taken from the rows another model left
  // (char_lm_rows_cache.h): a model that shares rows (share_rows) takes and leaves them here.
  std::vector<at::Tensor> encode_batch(const std::vector<std::vector<std::string>>& sentences) const;

  // Makes encode_batch share rows with the other models of the same weights that live at the
  // same time, used so for as long as this model lives: a reader takes the rows left for its
  // lists and leaves the rows it computes for the others; a backward model that continues takes
  // the rows left for the words after its lists' leading line feed. Called once, at load; only
  // float32 models (which run on the shared kernel) share.
  void share_rows(RowUse use);

  // Drops the rows this model left that no other model took (char_lm_rows_cache.h): a model
  // that reads shared rows calls it as each call of its own begins.
  void drop_rows_left() const;

  std::int64_t hidden_size() const { return hidden_; }
  bool is_forward() const { return is_forward_; }

 private:
  // The ids of one sentence and the position of each caller's word's separator.
  struct Sequence {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> word_ends;
  };

  at::Tensor load_tensor(std::string_view name) const;
  std::string digest() const;
  void continue_rows(const std::vector<std::pair<std::size_t, CachedLanguageModelRows>>& continued,
                     std::vector<at::Tensor>& results) const;
  Sequence sequence(const std::vector<std::string>& words) const;
  std::int64_t unit_id(const std::string& unit) const;
  // The LSTM over a [B, T] id matrix whose row b holds lengths[b] ids, read at row b's word
  // ends (*ends[b]): `output` [sum of the word counts, hidden], row b's words after those of the
  // rows before it; on the float32 kernel also the final states `h` and `c`.
  LstmRun run_lstm(const at::Tensor& ids, std::span<const std::int64_t> lengths,
                   std::span<const std::vector<std::int64_t>* const> ends) const;

  std::shared_ptr<const ModelBundle> bundle_;
  std::string prefix_;
  std::vector<at::Tensor> lstm_params_;
  // The shared LSTM kernel over those parameters, when they are float32; other element types
  // run libtorch's dense LSTM in segments of steps (lstm_segments.h), in their own precision.
  // Null for those.
  std::unique_ptr<const LstmStack> lstm_;
  UnitIdMap vocab_;
  at::Tensor embedding_;
  at::Tensor h_init_;
  at::Tensor c_init_;
  std::int64_t hidden_ = 0;
  std::int64_t layers_ = 0;
  bool is_forward_ = true;
  std::int64_t unk_id_ = 1;
  std::int64_t start_id_ = 0;
  std::int64_t space_id_ = 0;
  // The key of this model's rows in the shared cache and how it uses them; empty when its rows
  // are not shared.
  std::string identity_;
  std::optional<RowUse> row_use_;
};

}  // namespace corvane
