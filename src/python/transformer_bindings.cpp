// TransformerEncoder: three constructor overloads, one per tokenizer kind, tried in the order
// WordPiece, byte-level BPE, XLM-R unigram. Each builds its tokenizer before the encoder, so a
// tokenizer error comes before the package is touched. Construction and properties keep the
// interpreter lock; encode, tokenize and encode_ids convert their arguments, release the lock
// for the native call, and take it back before converting the result.
#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "models/shared/transformer_encoder.h"
#include "python/bindings.h"

namespace nb = nanobind;
namespace fs = std::filesystem;

namespace corvane::python {

void init_transformer(nb::module_& m) {
  using ReleaseLock = nb::call_guard<nb::gil_scoped_release>;
  // The class is kept in a named variable so the three __init__ overloads and the method chain can
  // each be added in its own statement.
  nb::class_<TransformerEncoder> encoder(m, "TransformerEncoder");
  // The WordPiece overload needs only model_path and vocabulary; every other argument has a
  // default, such as "[UNK]", "[CLS]", "[SEP]", "##", 512 positions and 100 characters per word. A
  // call that passes merges or scores by keyword can't match this overload and moves on to the
  // next.
  encoder.def(
      "__init__",
      [](TransformerEncoder* self, fs::path model_path, std::vector<std::string> vocabulary, bool lowercase,
         bool strip_accents, std::uint64_t intra_op_threads, std::uint64_t model_max_length,
         std::string unknown_token, std::string cls_token, std::string sep_token,
         std::string continuing_subword_prefix, std::uint64_t max_input_characters_per_word) {
        // The lambda owns its by-value parameters, so strings and the vocabulary are moved into
        // the tokenizer rather than copied again.
        TokenizerVariant tokenizer = make_word_piece_tokenizer(
            std::move(vocabulary), lowercase, strip_accents, std::move(unknown_token), std::move(cls_token),
            std::move(sep_token), std::move(continuing_subword_prefix), max_input_characters_per_word);
        // nanobind gives __init__ raw storage, and the object counts as built only if this
        // placement new returns. If the TransformerEncoder constructor throws, the Python object
        // stays unconstructed. An intra_op_threads of 0 is passed on unchanged.
        new (self) TransformerEncoder(std::move(model_path), std::move(tokenizer), intra_op_threads, model_max_length);
      },
      nb::arg("model_path"), nb::arg("vocabulary"), nb::arg("lowercase") = true, nb::arg("strip_accents") = true,
      nb::arg("intra_op_threads") = 0, nb::arg("model_max_length") = 512, nb::arg("unknown_token") = "[UNK]",
      nb::arg("cls_token") = "[CLS]", nb::arg("sep_token") = "[SEP]", nb::arg("continuing_subword_prefix") = "##",
      nb::arg("max_input_characters_per_word") = 100);
  // In the byte-level BPE overload, merges and add_prefix_space have no default and must always be
  // given. The special tokens default to "<unk>", "<s>" and "</s>".
  encoder.def(
      "__init__",
      [](TransformerEncoder* self, fs::path model_path, std::vector<std::string> vocabulary,
         std::vector<std::pair<std::string, std::string>> merges, bool add_prefix_space,
         std::uint64_t intra_op_threads, std::uint64_t model_max_length, std::string unknown_token,
         std::string cls_token, std::string sep_token) {
        // add_prefix_space comes fourth in the Python signature but is passed last to
        // make_byte_bpe_tokenizer, so the two argument orders must not be matched by position.
        TokenizerVariant tokenizer =
            make_byte_bpe_tokenizer(std::move(vocabulary), std::move(merges), std::move(unknown_token),
                                    std::move(cls_token), std::move(sep_token), add_prefix_space);
        new (self) TransformerEncoder(std::move(model_path), std::move(tokenizer), intra_op_threads, model_max_length);
      },
      nb::arg("model_path"), nb::arg("vocabulary"), nb::arg("merges"), nb::arg("add_prefix_space"),
      nb::arg("intra_op_threads") = 0, nb::arg("model_max_length") = 512, nb::arg("unknown_token") = "<unk>",
      nb::arg("cls_token") = "<s>", nb::arg("sep_token") = "</s>");
  // The XLM-R overload requires scores, precompiled_charsmap and unknown_id. It has no
  // unknown_token argument: the unknown entry is given by unknown_id as an index.
  encoder.def(
      "__init__",
      [](TransformerEncoder* self, fs::path model_path, std::vector<std::string> vocabulary,
         std::vector<float> scores, std::vector<std::uint8_t> precompiled_charsmap, std::int64_t unknown_id,
         std::uint64_t intra_op_threads, std::uint64_t model_max_length, std::string cls_token,
         std::string sep_token) {
        // precompiled_charsmap arrives from Python as a sequence of integers. nanobind converts it
        // to std::vector<std::uint8_t> only if each item fits 0..255.
        TokenizerVariant tokenizer =
            make_xlm_roberta_tokenizer(std::move(vocabulary), std::move(scores), std::move(precompiled_charsmap),
                                       unknown_id, std::move(cls_token), std::move(sep_token));
        new (self) TransformerEncoder(std::move(model_path), std::move(tokenizer), intra_op_threads, model_max_length);
      },
      nb::arg("model_path"), nb::arg("vocabulary"), nb::arg("scores"), nb::arg("precompiled_charsmap"),
      nb::arg("unknown_id"), nb::arg("intra_op_threads") = 0, nb::arg("model_max_length") = 512,
      nb::arg("cls_token") = "<s>", nb::arg("sep_token") = "</s>");

  // encode is bound to encode_to_lists, not to an encode member. The default attention_mask is an
  // empty vector. runtime_version is static, so it can be called on the class before any model is
  // loaded.
  encoder
      .def("encode", &TransformerEncoder::encode_to_lists, nb::arg("words"), nb::arg("keep_endpoints") = false,
           ReleaseLock())
      .def("tokenize", &TransformerEncoder::tokenize, nb::arg("words"), nb::arg("add_special_tokens") = true,
           ReleaseLock())
      .def("encode_ids", &TransformerEncoder::encode_ids, nb::arg("input_ids"),
           nb::arg("attention_mask") = std::vector<std::int64_t>(), ReleaseLock())
      .def_prop_ro("model_path", [](const TransformerEncoder& self) { return self.model_path(); })
      .def_static("runtime_version", &TransformerEncoder::runtime_version);
}

}  // namespace corvane::python
