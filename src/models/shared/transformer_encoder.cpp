/*
 * Implements the encoder declared in the header. The constructor checks the package path, the
 * maximum length and the thread count before it hands the package to an AOTInductor loader. The
 * from_* factories build a tokenizer and then go through make_transformer_encoder. Every model
 * call passes through run_span, which refuses over-long or out-of-vocabulary ids, wraps the ids as
 * int64 [1, n] views, runs the loader and checks the single output with transformer_output_rows.
 * encode_words tokenizes with special tokens, runs one call or stitched windows, and then selects
 * one row per word. The list wrappers add an inference-mode guard and copy the rows out.
 */
#include "models/shared/transformer_encoder.h"

#include <span>
#include <string_view>
#include <system_error>

#include <ATen/Parallel.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/index_select.h>
#include <ATen/ops/ones.h>
#include <c10/core/InferenceMode.h>
#include <c10/util/Exception.h>
#include <torch/csrc/inductor/aoti_package/model_package_loader.h>

#include "core/errors.h"
#include "models/shared/libtorch_runtime.h"
#include "models/shared/transformer_windows.h"

namespace fs = std::filesystem;

namespace corvane {
namespace {

// Runs `action`; a libtorch error (its message without the C++ backtrace) or any other standard
// exception becomes TransformerError `prefix` + its text.
template <typename Action>
auto as_transformer_error(std::string_view prefix, Action&& action) {
  // The c10::Error handler has to come first: c10::Error derives from std::exception, so with the
  // handlers the other way round it would be caught with its backtrace in the text. Exceptions of
  // any type outside std::exception pass through unchanged.
  try {
    return action();
  } catch (const c10::Error& error) {
    throw TransformerError(std::string(prefix) + error.what_without_backtrace());
  } catch (const std::exception& error) {
    throw TransformerError(std::string(prefix) + error.what());
  }
}

// Gives a [1, size] int64 view that does not own its memory, so the caller's vector must stay
// alive for as long as the tensor is used.
at::Tensor int64_row(std::span<const std::int64_t> values) {
  // The package only reads its inputs, so viewing the caller's ids without a copy is safe.
  return at::from_blob(const_cast<std::int64_t*>(values.data()),
                       {1, static_cast<std::int64_t>(values.size())}, at::TensorOptions().dtype(at::kLong));
}

// Calling contiguous() first is what lets row r start at data + r * width. A tensor with no
// elements, whether [0, hidden] or [n, 0], gives an empty list rather than n empty rows.
std::vector<std::vector<float>> rows_as_lists(const at::Tensor& rows) {
  std::vector<std::vector<float>> lists;
  if (rows.numel() == 0) return lists;
  const at::Tensor contiguous = rows.contiguous();
  const std::int64_t width = contiguous.size(1);
  const float* data = contiguous.data_ptr<float>();
  lists.reserve(static_cast<std::size_t>(contiguous.size(0)));
  for (std::int64_t row = 0; row < contiguous.size(0); ++row)
    lists.emplace_back(data + row * width, data + (row + 1) * width);
  return lists;
}

}  // namespace

// Defined here, where the loader's full type is known, so that the header can hold a unique_ptr to
// a type it only declares.
void destroy_package_loader(torch::inductor::AOTIModelPackageLoader* loader) { delete loader; }

// Defined out of line for the same reason: the deleter is declared before TransformerEncoder is a
// complete type.
void destroy_transformer_encoder(TransformerEncoder* encoder) { delete encoder; }

TransformerEncoder::TransformerEncoder(fs::path model_path, TokenizerVariant tokenizer,
                                       std::uint64_t intra_op_threads, std::uint64_t model_max_length,
                                       std::optional<fs::path> package_file)
    : model_path_(std::move(model_path)), tokenizer_(std::move(tokenizer)), model_max_length_(model_max_length) {
  // When package_file is given, it is the file that gets loaded, but every error message still
  // names model_path.
  const fs::path& source = package_file ? *package_file : model_path_;
  // status reports a missing file (or a missing directory on the way) as not_found and throws
  // filesystem_error for any other failure.
  const fs::file_status status = fs::status(source);
  // fs::status follows symlinks, so a link to a file passes. A path that exists but is neither a
  // regular file nor a directory, such as a socket, gets the same "does not exist" message.
  if (!fs::is_regular_file(status) && !fs::is_directory(status))
    throw TransformerError("AOTInductor transformer model does not exist: " + model_path_.string());
  // Lengths 5 to 9 pass here, but longer sequences then fail in stitch_transformer_windows,
  // because the stride max(0, L / 2) is below 5. For L = 10 the stride is 5.
  if (model_max_length_ < 5) throw TransformerError("transformer model_max_length must be at least 5");
  // The thread pool is process-wide: an encoder may only confirm its size, never change it.
  // The count is compared in full, so that no value that merely wraps to it is taken for it.
  if (intra_op_threads != 0 && intra_op_threads != static_cast<std::uint64_t>(at::get_num_threads()))
    throw TransformerError(
        "intra_op_threads cannot change the process-wide ATen thread pool during TransformerEncoder "
        "construction; call torch.set_num_threads() before constructing Corvane models");
  const std::string prefix = "could not load AOTInductor transformer '" + model_path_.string() + "': ";
  // A load failure becomes a TransformerError carrying the prefix. The raw pointer goes straight
  // into loader_, so PackageLoaderDeleter frees it.
  loader_.reset(as_transformer_error(prefix, [&] {
    // Model "model", not single-threaded, one runner, the CPU (device index -1).
    return new torch::inductor::AOTIModelPackageLoader(source.string(), "model", false, 1, -1);
  }));
}

TransformerEncoder::~TransformerEncoder() = default;

TransformerEncoderPtr make_transformer_encoder(fs::path model_path, TokenizerVariant tokenizer,
                                               std::uint64_t intra_op_threads,
                                               std::uint64_t model_max_length,
                                               std::optional<fs::path> package_file) {
  // A plain new is used so that TransformerEncoderPtr's deleter, which calls delete, matches the
  // allocation.
  return TransformerEncoderPtr(new TransformerEncoder(std::move(model_path), std::move(tokenizer),
                                                      intra_op_threads, model_max_length,
                                                      std::move(package_file)));
}

TransformerEncoderPtr TransformerEncoder::from_word_piece(
    fs::path model_path, std::vector<std::string> vocabulary, bool lowercase, bool strip_accents,
    std::uint64_t intra_op_threads, std::uint64_t model_max_length, std::string unknown_token,
    std::string cls_token, std::string sep_token, std::string continuing_subword_prefix,
    std::uint64_t max_input_characters_per_word, std::optional<fs::path> package_file) {
  TokenizerVariant tokenizer = make_word_piece_tokenizer(
      std::move(vocabulary), lowercase, strip_accents, std::move(unknown_token), std::move(cls_token),
      std::move(sep_token), std::move(continuing_subword_prefix), max_input_characters_per_word);
  return make_transformer_encoder(std::move(model_path), std::move(tokenizer), intra_op_threads, model_max_length,
                                  std::move(package_file));
}

TransformerEncoderPtr TransformerEncoder::from_byte_bpe(
    fs::path model_path, std::vector<std::string> vocabulary,
    std::vector<std::pair<std::string, std::string>> merges, bool add_prefix_space,
    std::uint64_t intra_op_threads, std::uint64_t model_max_length, std::string unknown_token,
    std::string cls_token, std::string sep_token, std::optional<fs::path> package_file) {
  TokenizerVariant tokenizer =
      make_byte_bpe_tokenizer(std::move(vocabulary), std::move(merges), std::move(unknown_token),
                              std::move(cls_token), std::move(sep_token), add_prefix_space);
  return make_transformer_encoder(std::move(model_path), std::move(tokenizer), intra_op_threads, model_max_length,
                                  std::move(package_file));
}

TransformerEncoderPtr TransformerEncoder::from_xlm_roberta(
    fs::path model_path, std::vector<std::string> vocabulary, std::vector<float> scores,
    std::vector<std::uint8_t> precompiled_charsmap, std::int64_t unknown_id,
    std::uint64_t intra_op_threads, std::uint64_t model_max_length, std::string cls_token,
    std::string sep_token, std::optional<fs::path> package_file) {
  TokenizerVariant tokenizer =
      make_xlm_roberta_tokenizer(std::move(vocabulary), std::move(scores), std::move(precompiled_charsmap),
                                 unknown_id, std::move(cls_token), std::move(sep_token));
  return make_transformer_encoder(std::move(model_path), std::move(tokenizer), intra_op_threads, model_max_length,
                                  std::move(package_file));
}

// std::visit dispatches to whichever tokenizer the variant holds. All three are called the same
// way and return a WordPieceEncoding.
WordPieceEncoding TransformerEncoder::tokenize(const std::vector<std::string>& words,
                                               bool add_special_tokens) const {
  return std::visit([&](const auto& tokenizer) { return tokenizer->encode(words, add_special_tokens); },
                    tokenizer_);
}

std::string TransformerEncoder::runtime_version() { return libtorch_version(); }

at::Tensor TransformerEncoder::run_window(const std::vector<std::int64_t>& input_ids,
                                          const std::vector<std::int64_t>& attention_mask) const {
  // An empty mask is accepted and later replaced by ones. Only a non-empty mask of another length
  // is refused, for example 4 ids with a 3-entry mask.
  if (!attention_mask.empty() && attention_mask.size() != input_ids.size())
    throw TransformerError("transformer attention mask length does not match input ids");
  return run_span(input_ids, attention_mask);
}

at::Tensor TransformerEncoder::run_span(std::span<const std::int64_t> input_ids,
                                        std::span<const std::int64_t> attention_mask) const {
  // A compiled package has no shape guard: longer inputs or foreign ids would index past its
  // position and token tables.
  if (input_ids.size() > model_max_length_)
    throw TransformerError("transformer input has " + std::to_string(input_ids.size()) +
                           " ids, more than model_max_length " + std::to_string(model_max_length_));
  // The vocabulary size is read through the variant on every call. With 1000 tokens, the ids -1
  // and 1000 are refused and 0 to 999 pass.
  const auto vocabulary_size = static_cast<std::int64_t>(
      std::visit([](const auto& tokenizer) { return tokenizer->vocabulary_size(); }, tokenizer_));
  for (const std::int64_t id : input_ids)
    if (id < 0 || id >= vocabulary_size)
      throw TransformerError("transformer input id " + std::to_string(id) +
                             " is outside the tokenizer vocabulary of " + std::to_string(vocabulary_size) +
                             " tokens");
  const auto n = static_cast<std::int64_t>(input_ids.size());
  const at::Tensor ids = int64_row(input_ids);
  // A missing mask becomes a newly allocated [1, n] tensor of ones, whereas the ids stay a view of
  // the caller's memory.
  const at::Tensor mask = attention_mask.empty() ? at::ones({1, n}, at::TensorOptions().dtype(at::kLong))
                                                 : int64_row(attention_mask);
  // The inputs are passed as ids and then mask, the order of the package's input_ids and
  // attention_mask contract.
  std::vector<at::Tensor> outputs = as_transformer_error("AOTInductor transformer inference failed: ", [&] {
    return loader_->run({ids, mask}, nullptr);
  });
  // Anything other than one float32 [1, n, hidden] tensor is refused. The result comes back as a
  // contiguous [n, hidden] tensor.
  return transformer_output_rows(std::move(outputs), n);
}

at::Tensor TransformerEncoder::run_ids(const std::vector<std::int64_t>& input_ids,
                                       const std::vector<std::int64_t>& attention_mask) const {
  // The result is [0, 0] rather than [0, hidden], because the hidden size is only known from a
  // model call.
  if (input_ids.empty()) return at::empty({0, 0}, at::TensorOptions().dtype(at::kFloat));
  return run_window(input_ids, attention_mask);
}

std::vector<std::vector<float>> TransformerEncoder::encode_ids(
    const std::vector<std::int64_t>& input_ids, const std::vector<std::int64_t>& attention_mask) const {
  if (input_ids.empty()) return {};
  // The guard lasts until return, so it covers both the model call and the copy into lists.
  c10::InferenceMode guard;
  return rows_as_lists(run_ids(input_ids, attention_mask));
}

at::Tensor TransformerEncoder::encode_words(const std::vector<std::string>& words, bool keep_endpoints) const {
  // Special tokens always: the first window begins with the sequence's CLS, the last ends with
  // its SEP, and no window adds its own.
  const WordPieceEncoding encoding = tokenize(words, true);
  const std::vector<std::int64_t>& ids = encoding.input_ids;
  const auto n = static_cast<std::int64_t>(ids.size());
  at::Tensor rows;
  if (ids.size() <= model_max_length_) {
    rows = run_span(ids, {});
  } else {
    // Example with L = 128, where the stride is 108: 129 ids run as [0, 128) and [108, 129). The
    // second window's 21 rows lose their 20 overlap rows, which leaves 1 new row.
    rows = stitch_transformer_windows(n, model_max_length_, [&](std::int64_t start, std::int64_t end) {
      // Each window views ids [start, end) without a copy, and run_span repeats the length and
      // vocabulary checks for every window.
      return run_span(std::span(ids).subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), {});
    });
  }

  // Each word takes the row of its last subword.
  std::vector<std::int64_t> last_subword(words.size(), -1);
  // Negative word ids and ids beyond the word count are skipped. A later subword overwrites an
  // earlier one, so word_ids [-1, 0, 0, 1, -1] gives last_subword [2, 3].
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t word = encoding.word_ids[static_cast<std::size_t>(i)];
    if (word >= 0 && static_cast<std::size_t>(word) < words.size()) last_subword[static_cast<std::size_t>(word)] = i;
  }
  std::vector<std::int64_t> index;
  index.reserve(words.size() + 2);
  // With keep_endpoints, rows 0 and n - 1 are placed around the word rows. For the example above,
  // index becomes [0, 2, 3, 4].
  if (keep_endpoints) index.push_back(0);
  for (std::size_t word = 0; word < words.size(); ++word) {
    // If no subword maps to a word, the whole call fails rather than returning one row fewer than
    // there are words.
    if (last_subword[word] < 0)
      throw TransformerError("transformer tokenizer produced no subword for word " + std::to_string(word));
    index.push_back(last_subword[word]);
  }
  if (keep_endpoints) index.push_back(n - 1);
  // Reached only with no words and keep_endpoints false. The model has still run, so rows.size(1)
  // supplies the hidden width.
  if (index.empty()) return at::empty({0, rows.size(1)}, at::TensorOptions().dtype(at::kFloat));
  // from_blob does not copy index, but index_select builds a new tensor before index goes out of
  // scope.
  const at::Tensor positions =
      at::from_blob(index.data(), {static_cast<std::int64_t>(index.size())}, at::TensorOptions().dtype(at::kLong));
  return rows.index_select(0, positions);
}

std::vector<std::vector<float>> TransformerEncoder::encode_to_lists(const std::vector<std::string>& words,
                                                                    bool keep_endpoints) const {
  c10::InferenceMode guard;
  return rows_as_lists(encode_words(words, keep_endpoints));
}

}  // namespace corvane
