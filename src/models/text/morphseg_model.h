#pragma once

// The loaded morphological segmenter (MorphSegPlan::Impl): a two-layer character BiLSTM whose
// projected output picks one edit action per character of the normalised word; the actions
// rebuild the word with " @@" between its morphemes. Private to the segmenter's sources.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "core/model_bundle.h"
#include "models/shared/json_cursor.h"
#include "models/shared/lstm_stack.h"
#include "models/shared/model_plan.h"
#include "models/text/morphseg_plan.h"

namespace corvane {

// A word ready for the network: its normalised characters (one code point each, as UTF-8) and
// their source ids.
struct MorphSegWord {
  std::vector<std::string> characters;
  std::vector<std::int64_t> ids;
};

struct MorphSegPlan::Impl {
  std::shared_ptr<const ModelBundle> bundle;  // first: destroyed last
  std::vector<std::string> source_vocabulary;
  std::vector<std::string> target_vocabulary;  // the actions; an id is a position
  NameMap<std::int64_t> source_index;          // character -> id
  TensorTable tensors;
  std::vector<at::Tensor> lstm_params;  // libtorch's flat order, both directions, two layers
  // The BiLSTM on the shared kernel, built from lstm_params.
  std::unique_ptr<const LstmStack> encoder;
  std::int64_t embedding_size = 0;
  std::int64_t hidden_size = 0;
  std::int64_t num_layers = 0;
  std::int64_t batch_size = 0;

  Impl(std::filesystem::path path, bool verify_checksums);

  // The view of that name; MorphSegModelError "missing MorphSeg tensor: '<name>'".
  const at::Tensor& tensor(std::string_view name) const;
  void load_assets(const JsonCursor& assets);
  // Every tensor the network reads, against the configuration ("MorphSeg tensor has an
  // unexpected shape: '<name>'").
  void check_tensors() const;
  std::vector<at::Tensor> lstm_weights() const;

  // The id of every character, 1 (unknown) for a character outside the source vocabulary.
  std::vector<std::int64_t> source_ids(const std::vector<std::string>& characters) const;
  // A normalised word (NFKC, case folding, NFC) split into its characters, with their ids.
  MorphSegWord prepare(const std::string& normalized) const;

  // The words at `members` of `words`, all of one length, through the network in passes of at
  // most batch_size words; the morphemes of words[members[i]] go to results[members[i]].
  void predict_batch(const std::vector<MorphSegWord>& words, std::span<const std::size_t> members,
                     std::vector<std::vector<std::string>>& results) const;

  // One morpheme list per word, in input order.
  std::vector<std::vector<std::string>> segment_many(std::span<const std::string> words) const;
};

// How many words of `length` characters one pass takes: at most `batch_size`, and fewer when
// their positions would need more than `max_floats` floats of `floats_per_position` each (one
// word always goes, whatever its length). Throws MorphSegModelError when the sizes of a single
// word overflow: such a word cannot be held in memory at all.
std::int64_t morphseg_words_per_pass(std::int64_t batch_size, std::int64_t length,
                                     std::int64_t floats_per_position, std::int64_t max_floats);

// The index of the largest of `count` scores; the lowest index wins among equal scores and a
// NaN never wins (0 when every score is NaN).
std::int64_t best_action(const float* scores, std::int64_t count);

}  // namespace corvane
