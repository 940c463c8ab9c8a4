#pragma once

// A transformer encoder over an AOTInductor model package: the words of one sentence become
// subword ids through one of the three subword tokenizers, the package turns the ids into one
// row per subword, and each word is represented by the row of its last subword. Inputs longer
// than the model's maximum length run in overlapping windows whose rows are stitched back into
// one sequence.
//
// The package's contract: one call takes input_ids and attention_mask, both int64 [1, n], and
// returns exactly one float32 tensor [1, n, hidden]. A compiled package checks nothing about
// its inputs, so every call here first refuses more ids than model_max_length and ids outside
// the tokenizer's vocabulary.
//
// Thread safety: an encoder is immutable after construction; any number of threads may call it
// at once (the tokenizer's word cache guards itself, the loader was created with one runner).
// The encoder never changes libtorch's process-wide intra-op thread pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "models/shared/byte_bpe_tokenizer.h"
#include "models/shared/word_piece_encoding.h"
#include "models/shared/wordpiece_tokenizer.h"
#include "models/shared/xlm_roberta_tokenizer.h"

namespace at {
class Tensor;
}
namespace torch::inductor {
class AOTIModelPackageLoader;
}

namespace corvane {

// Exactly one owned tokenizer: 0 WordPiece, 1 byte-level BPE, 2 XLM-R unigram.
using TokenizerVariant = std::variant<WordPieceTokenizerPtr, ByteBPETokenizerPtr, XLMRobertaTokenizerPtr>;

void destroy_package_loader(torch::inductor::AOTIModelPackageLoader* loader);

struct PackageLoaderDeleter {
  void operator()(torch::inductor::AOTIModelPackageLoader* loader) const { destroy_package_loader(loader); }
};

class TransformerEncoder;
void destroy_transformer_encoder(TransformerEncoder* encoder);

struct TransformerEncoderDeleter {
  void operator()(TransformerEncoder* encoder) const { destroy_transformer_encoder(encoder); }
};
using TransformerEncoderPtr = std::unique_ptr<TransformerEncoder, TransformerEncoderDeleter>;

class TransformerEncoder {
 public:
  // Checks, in this order: the path names an existing regular file or directory ("AOTInductor
  // transformer model does not exist: <path>"; other failures of the status query throw
  // std::filesystem::filesystem_error), model_max_length is at least 5, intra_op_threads is 0
  // or libtorch's current intra-op thread count, and the package loads. Throws TransformerError.
  // `package_file`, when given, is where the package is read from instead of model_path, which
  // then only names it (a bundle passes its artifact's open descriptor, so that the package
  // that runs is the file it verified, whatever the path names by now).
  TransformerEncoder(std::filesystem::path model_path, TokenizerVariant tokenizer,
                     std::uint64_t intra_op_threads, std::uint64_t model_max_length,
                     std::optional<std::filesystem::path> package_file = std::nullopt);
  ~TransformerEncoder();
  TransformerEncoder(const TransformerEncoder&) = delete;
  TransformerEncoder& operator=(const TransformerEncoder&) = delete;

  // Each builds its tokenizer first (so the tokenizer's own errors come before any encoder
  // check), then the encoder.
  static TransformerEncoderPtr from_word_piece(
      std::filesystem::path model_path, std::vector<std::string> vocabulary, bool lowercase,
      bool strip_accents, std::uint64_t intra_op_threads, std::uint64_t model_max_length,
      std::string unknown_token, std::string cls_token, std::string sep_token,
      std::string continuing_subword_prefix, std::uint64_t max_input_characters_per_word,
      std::optional<std::filesystem::path> package_file = std::nullopt);
  static TransformerEncoderPtr from_byte_bpe(
      std::filesystem::path model_path, std::vector<std::string> vocabulary,
      std::vector<std::pair<std::string, std::string>> merges, bool add_prefix_space,
      std::uint64_t intra_op_threads, std::uint64_t model_max_length, std::string unknown_token,
      std::string cls_token, std::string sep_token,
      std::optional<std::filesystem::path> package_file = std::nullopt);
  static TransformerEncoderPtr from_xlm_roberta(
      std::filesystem::path model_path, std::vector<std::string> vocabulary,
      std::vector<float> scores, std::vector<std::uint8_t> precompiled_charsmap,
      std::int64_t unknown_id, std::uint64_t intra_op_threads, std::uint64_t model_max_length,
      std::string cls_token, std::string sep_token,
      std::optional<std::filesystem::path> package_file = std::nullopt);

  // float32 [rows, hidden]: one row per word (the row of its last subword), with keep_endpoints
  // also the CLS row first and the SEP row last. The model runs even for no words.
  at::Tensor encode_words(const std::vector<std::string>& words, bool keep_endpoints) const;
  // The rows of encode_words as lists (empty for no rows), under an inference-mode guard.
  std::vector<std::vector<float>> encode_to_lists(const std::vector<std::string>& words,
                                                  bool keep_endpoints) const;

  // One model call on the ids as given: float32 [n, hidden]. An empty mask stands for n ones.
  at::Tensor run_window(const std::vector<std::int64_t>& input_ids,
                        const std::vector<std::int64_t>& attention_mask) const;
  // run_window, except that no ids give an empty float32 [0, 0] without a model call.
  at::Tensor run_ids(const std::vector<std::int64_t>& input_ids,
                     const std::vector<std::int64_t>& attention_mask) const;
  // The rows of run_ids as lists (empty for no ids), under an inference-mode guard.
  std::vector<std::vector<float>> encode_ids(const std::vector<std::int64_t>& input_ids,
                                             const std::vector<std::int64_t>& attention_mask) const;

  // The active tokenizer's encode.
  WordPieceEncoding tokenize(const std::vector<std::string>& words, bool add_special_tokens) const;

  // The release of the libtorch that runs the packages ("2.13.0").
  static std::string runtime_version();

  const std::filesystem::path& model_path() const { return model_path_; }
  std::uint64_t model_max_length() const { return model_max_length_; }
  const TokenizerVariant& tokenizer() const { return tokenizer_; }

 private:
  // One model call on ids whose mask (empty: all ones) has been checked. Refuses ids that the
  // package must not see: more than model_max_length, or outside the tokenizer's vocabulary.
  at::Tensor run_span(std::span<const std::int64_t> input_ids,
                      std::span<const std::int64_t> attention_mask) const;

  std::filesystem::path model_path_;
  TokenizerVariant tokenizer_;
  std::uint64_t model_max_length_;
  std::unique_ptr<torch::inductor::AOTIModelPackageLoader, PackageLoaderDeleter> loader_;
};

// Builds an encoder on the heap (as the constructor).
TransformerEncoderPtr make_transformer_encoder(
    std::filesystem::path model_path, TokenizerVariant tokenizer, std::uint64_t intra_op_threads,
    std::uint64_t model_max_length, std::optional<std::filesystem::path> package_file = std::nullopt);

}  // namespace corvane
