#pragma once

// The form in which a model plan holds a transformer encoder: built from the plan's bundle and
// the `assets.transformer` node of its assets (backend, package file, hidden size, maximum
// length, tokenizer description), it checks every output against the declared hidden size.
//
// The package is native code that the engine runs, so it must be one of the artifacts that the
// bundle's manifest lists: the bundle has then checked its size and, when asked, its checksum.
// The loader reads it through the descriptor the bundle keeps open on that file, so that a file
// put in its place since cannot run instead.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/shared/json_cursor.h"
#include "models/shared/transformer_encoder.h"

namespace corvane {

class ModelBundle;

class TransformerAsset {
 public:
  // Reads `node` (the member "transformer" of the assets object) in a fixed order and builds the
  // encoder. Throws json::JsonError (naming the path of `node` and below), TransformerError, or
  // the tokenizer's WordPieceError or SubwordError.
  TransformerAsset(std::shared_ptr<const ModelBundle> bundle, const JsonCursor& node);
  ~TransformerAsset();
  TransformerAsset(const TransformerAsset&) = delete;
  TransformerAsset& operator=(const TransformerAsset&) = delete;

  // float32 [rows, hidden_size]: the encoder's encode_words; zero rows give [0, hidden_size].
  at::Tensor encode(const std::vector<std::string>& words, bool keep_endpoints) const;
  // float32 [n, hidden_size]: one model call on the ids as given (an empty mask stands for all
  // ones); no ids give [0, hidden_size] without a call.
  at::Tensor encode_ids(const std::vector<std::int64_t>& input_ids,
                        const std::vector<std::int64_t>& attention_mask) const;
  WordPieceEncoding tokenize(const std::vector<std::string>& words, bool add_special_tokens) const;

  std::int64_t hidden_size() const { return hidden_size_; }
  const TransformerEncoder& encoder() const { return *encoder_; }

 private:
  // A non-empty output must be hidden_size wide.
  at::Tensor checked(at::Tensor rows) const;

  std::shared_ptr<const ModelBundle> bundle_;
  TransformerEncoderPtr encoder_;
  std::int64_t hidden_size_ = 0;
};

// The integer member `key` of `object`; "<its path> must be positive" (TransformerError) when
// it is not.
std::int64_t read_positive_integer(const JsonCursor& object, std::string_view key);

// Standard base64 with '=' padding. Throws TransformerError "invalid base64 tokenizer charsmap
// length" for a length that is not a multiple of 4 and "invalid base64 tokenizer charsmap" for
// a character outside the alphabet or anything but '=' after a '=' of the same group.
std::vector<std::uint8_t> decode_base64_charsmap(std::string_view text);

}  // namespace corvane
