/*
 * Loads a bundle's transformer asset. It checks the node's backend and artifact name, requires the
 * artifact to be listed in the manifest, and reads the positive sizes. It then builds a
 * TransformerEncoder of the tokenizer type the node names, over the artifact file the bundle
 * opened. TransformerAsset forwards encoding and tokenizing to that encoder and checks that the
 * returned rows have the configured hidden size. Empty results become an empty [0, hidden] float
 * tensor.
 */
#include "models/shared/transformer_asset.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "core/errors.h"
#include "core/model_bundle.h"

namespace corvane {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The package's file name: one plain name inside the bundle directory. "." and ".." name the
// directory itself or its parent, and a NUL byte would cut the name short in the loader.
std::string read_artifact_name(const JsonCursor& node) {
  const std::string& name = node.member("artifact").as_string();
  // A name is rejected when it is empty, contains '/', '\\' or NUL, starts with a drive letter and
  // colon such as "C:", or is "." or "..". The explicit length 3 keeps the NUL in the set; a plain
  // string literal would stop at it.
  const bool local = !name.empty() && name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos &&
                     !(name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') && name != "." &&
                     name != "..";
  if (!local) throw TransformerError("transformer artifact must be a bundle-local filename");
  return name;
}

// The package must be an artifact of the manifest, so that the bundle's size check and checksum
// verification cover exactly the file that is loaded.
const ModelBundle::Artifact& require_listed_artifact(const ModelBundle& bundle, const std::string& name) {
  for (const ModelBundle::Artifact& artifact : bundle.artifacts())
    if (std::filesystem::path(artifact.path).lexically_normal() == std::filesystem::path(name)) return artifact;
  throw TransformerError("transformer artifact '" + name + "' is not listed in the bundle manifest's artifacts");
}

// Where the loader reads the package: the artifact file the bundle opened, mapped and (when
// asked) hashed, through its descriptor. Opening the path again could find another file there
// by now. Without /proc the path is all there is.
std::optional<std::filesystem::path> opened_artifact_file(const ModelBundle::Artifact& artifact) {
  const std::filesystem::path descriptors = "/proc/self/fd";
  std::error_code error;
  // A missing file handle, a negative descriptor or a failed directory check all give no
  // descriptor path, and the loader then has only the package path.
  if (artifact.file == nullptr || artifact.file->descriptor() < 0 ||
      !std::filesystem::is_directory(descriptors, error))
    return std::nullopt;
  return descriptors / std::to_string(artifact.file->descriptor());
}

// The elements of the tokenizer's lists are named without their index ("merges[][1]"); the
// note of an error gives it.
std::vector<std::pair<std::string, std::string>> read_merges(const JsonCursor& tokenizer) {
  std::vector<std::pair<std::string, std::string>> merges;
  const JsonCursor entries = tokenizer.member("merges");
  merges.reserve(entries.as_array().size());
  entries.for_each_element(
      [&](const JsonCursor& entry) {
        if (entry.as_array().size() != 2)
          throw TransformerError("byte BPE merge must contain exactly two tokens");
        // The right token is read first.
        std::string second = entry.element(1).as_string();
        std::string first = entry.element(0).as_string();
        // The pair is stored left first, whatever order the two tokens were read in.
        merges.emplace_back(std::move(first), std::move(second));
      },
      ContextStep::brackets);
  return merges;
}

std::vector<float> read_scores(const JsonCursor& tokenizer) {
  std::vector<float> scores;
  const JsonCursor entries = tokenizer.member("scores");
  scores.reserve(entries.as_array().size());
  entries.for_each_element(
      [&](const JsonCursor& entry) { scores.push_back(static_cast<float>(entry.as_number())); },
      ContextStep::brackets);
  return scores;
}

TransformerEncoderPtr build_encoder(const JsonCursor& tokenizer, std::filesystem::path package_path,
                                    std::uint64_t model_max_length,
                                    std::optional<std::filesystem::path> package_file) {
  const std::string type = tokenizer.member("type").as_string();
  // The vocabulary is read before the type is matched, so an unsupported type with a malformed
  // vocabulary reports the vocabulary error.
  std::vector<std::string> vocabulary = tokenizer.member("vocabulary").strings(ContextStep::brackets);
  const auto text = [&](std::string_view key) { return tokenizer.member(key).as_string(); };
  const auto flag = [&](std::string_view key) { return tokenizer.member(key).as_bool(); };
  // Plans share libtorch's thread pool as it is: no thread count is asked for.
  constexpr std::uint64_t any_threads = 0;
  if (type == "WordPiece") {
    // read_positive_integer has already rejected zero and negatives, so the cast to unsigned keeps
    // the value.
    const auto max_characters = static_cast<std::uint64_t>(
        read_positive_integer(tokenizer, "max_input_characters_per_word"));
    // Each member is read into its own variable before the call, because the order in which one
    // call's arguments are evaluated is unspecified. This fixes which missing member is reported
    // first.
    std::string prefix = text("continuing_subword_prefix");
    std::string sep = text("sep_token");
    std::string cls = text("cls_token");
    std::string unknown = text("unknown_token");
    const bool strip_accents = flag("strip_accents");
    const bool lowercase = flag("lowercase");
    return TransformerEncoder::from_word_piece(std::move(package_path), std::move(vocabulary), lowercase,
                                               strip_accents, any_threads, model_max_length, std::move(unknown),
                                               std::move(cls), std::move(sep), std::move(prefix), max_characters,
                                               std::move(package_file));
  }
  if (type == "ByteBPE") {
    auto merges = read_merges(tokenizer);
    std::string sep = text("sep_token");
    std::string cls = text("cls_token");
    std::string unknown = text("unknown_token");
    const bool add_prefix_space = flag("add_prefix_space");
    return TransformerEncoder::from_byte_bpe(std::move(package_path), std::move(vocabulary), std::move(merges),
                                             add_prefix_space, any_threads, model_max_length, std::move(unknown),
                                             std::move(cls), std::move(sep), std::move(package_file));
  }
  if (type == "XLMRobertaUnigram") {
    std::vector<float> scores = read_scores(tokenizer);
    std::string sep = text("sep_token");
    std::string cls = text("cls_token");
    // This type names its unknown token by id rather than by string.
    const std::int64_t unknown_id = tokenizer.member("unknown_id").as_integer();
    // The charsmap arrives as base64 text and reaches the encoder as raw bytes.
    std::vector<std::uint8_t> charsmap = decode_base64_charsmap(text("precompiled_charsmap"));
    return TransformerEncoder::from_xlm_roberta(std::move(package_path), std::move(vocabulary), std::move(scores),
                                                std::move(charsmap), unknown_id, any_threads, model_max_length,
                                                std::move(cls), std::move(sep), std::move(package_file));
  }
  // Any other type string is rejected, including one that differs only in case.
  throw TransformerError("unsupported native transformer tokenizer type: " + type);
}

}  // namespace

std::int64_t read_positive_integer(const JsonCursor& object, std::string_view key) {
  const JsonCursor value = object.member(key);
  const std::int64_t number = value.as_integer();
  // The message starts with the value's path in the document.
  if (number <= 0) throw TransformerError(value.path() + " must be positive");
  return number;
}

std::vector<std::uint8_t> decode_base64_charsmap(std::string_view text) {
  // Only padded base64 is accepted, so the length must be a multiple of 4. An empty string decodes
  // to no bytes.
  if (text.size() % 4 != 0) throw TransformerError("invalid base64 tokenizer charsmap length");
  // Built at compile time: the 64 alphabet characters map to 0 to 63, and every other byte maps to
  // -1.
  static constexpr std::array<std::int8_t, 256> values = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
      table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
  }();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    std::uint32_t bits = 0;
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[group + i];
      std::uint32_t value = 0;
      if (c == '=') {
        ++padding;
      } else {
        // A data character after an '=' in the same group is rejected, and so is any byte outside
        // the alphabet.
        if (padding > 0 || values[static_cast<unsigned char>(c)] < 0)
          throw TransformerError("invalid base64 tokenizer charsmap");
        value = static_cast<std::uint32_t>(values[static_cast<unsigned char>(c)]);
      }
      // Four 6-bit values fill 24 bits. For "TWFu", the values 19, 22, 5 and 46 give 0x4D616E, the
      // bytes 0x4D, 0x61 and 0x6E.
      bits = (bits << 6) | value;
    }
    // One '=' drops the last byte and two drop the last two. "TQ==" gives 0x4D0000, so the only
    // byte is 0x4D.
    bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (padding == 0) bytes.push_back(static_cast<std::uint8_t>(bits));
  }
  return bytes;
}

TransformerAsset::TransformerAsset(std::shared_ptr<const ModelBundle> bundle, const JsonCursor& node)
    : bundle_(std::move(bundle)) {
  // Unlike every other value of the node, a backend of another type is named nowhere.
  if (node.member("backend").unlocated().as_string() != "aotinductor")
    throw TransformerError("unsupported transformer runtime backend");
  const std::string artifact = read_artifact_name(node);
  const ModelBundle::Artifact& listed = require_listed_artifact(*bundle_, artifact);
  const std::int64_t hidden_size = read_positive_integer(node, "hidden_size");
  const std::int64_t model_max_length = read_positive_integer(node, "model_max_length");
  const JsonCursor tokenizer = node.member("tokenizer");
  // The package path is the bundle directory joined with the checked name. The descriptor path of
  // the opened artifact, when there is one, goes with it.
  encoder_ = build_encoder(tokenizer, bundle_->path() / artifact, static_cast<std::uint64_t>(model_max_length),
                           opened_artifact_file(listed));
  // Set only once the encoder is built; checked compares every output against it.
  hidden_size_ = hidden_size;
}

TransformerAsset::~TransformerAsset() = default;

at::Tensor TransformerAsset::checked(at::Tensor rows) const {
  // An empty result becomes a float [0, hidden] tensor, whatever shape the encoder gave it, so its
  // second dimension matches that of non-empty results.
  if (rows.size(0) == 0) return at::empty({0, hidden_size_}, at::TensorOptions().dtype(at::kFloat));
  // A non-empty result must have hidden_size_ columns. With hidden size 768, rows [5, 1024] throw.
  if (rows.size(1) != hidden_size_)
    throw TransformerError("AOTInductor transformer output hidden size disagrees with assets");
  return rows;
}

at::Tensor TransformerAsset::encode(const std::vector<std::string>& words, bool keep_endpoints) const {
  return checked(encoder_->encode_words(words, keep_endpoints));
}

at::Tensor TransformerAsset::encode_ids(const std::vector<std::int64_t>& input_ids,
                                        const std::vector<std::int64_t>& attention_mask) const {
  // Empty ids skip the encoder entirely.
  if (input_ids.empty()) return at::empty({0, hidden_size_}, at::TensorOptions().dtype(at::kFloat));
  return checked(encoder_->run_window(input_ids, attention_mask));
}

WordPieceEncoding TransformerAsset::tokenize(const std::vector<std::string>& words, bool add_special_tokens) const {
  // Tokenizing goes straight to the encoder with no size check, since it returns no hidden rows.
  return encoder_->tokenize(words, add_special_tokens);
}

}  // namespace corvane
