// The subword tokenizers and their common result. Construction and properties keep the
// interpreter lock; encode and tokenize convert their arguments, release the lock for the native
// call, and take it back before the result is converted or a failure translated.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "models/shared/byte_bpe_tokenizer.h"
#include "models/shared/word_piece_encoding.h"
#include "models/shared/wordpiece_tokenizer.h"
#include "models/shared/xlm_roberta_tokenizer.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace corvane::python {
namespace {

using ReleaseLock = nb::call_guard<nb::gil_scoped_release>;

// The members the three tokenizer classes share.
template <typename Tokenizer>
void bind_common(nb::class_<Tokenizer>& cls) {
  // encode uses the plain gil_scoped_release guard rather than InterruptibleRelease, so no signal
  // check runs during it and a Ctrl-C takes effect only after it returns; highway_enabled is a
  // static property that always reports True.
  cls.def("encode", &Tokenizer::encode, nb::arg("words"), nb::arg("add_special_tokens") = true, ReleaseLock())
      .def_prop_ro("vocabulary_size", [](const Tokenizer& t) { return static_cast<std::uint64_t>(t.vocabulary_size()); })
      .def_prop_ro("cache_size", &Tokenizer::cache_size)
      .def_prop_ro_static("highway_enabled", [](nb::handle) { return true; });
}

}  // namespace

// Each property returns its vector by value, so every read builds a fresh Python list rather than
// a view into the encoding.
void init_subword(nb::module_& m) {
  nb::class_<WordPieceEncoding>(m, "WordPieceEncoding")
      .def_prop_ro("input_ids", [](const WordPieceEncoding& e) { return e.input_ids; })
      .def_prop_ro("attention_mask", [](const WordPieceEncoding& e) { return e.attention_mask; })
      .def_prop_ro("word_ids", [](const WordPieceEncoding& e) { return e.word_ids; });

  // The tokenizer classes are declared as named class_ objects so that bind_common and later defs
  // can add to the same registered type.
  nb::class_<WordPieceTokenizer> wordpiece(m, "WordPieceTokenizer");
  // Only vocabulary is required; the other seven arguments default to the usual WordPiece special
  // tokens and limits.
  wordpiece.def(nb::init<std::vector<std::string>, bool, bool, std::string, std::string, std::string,
                         std::string, std::uint64_t>(),
                nb::arg("vocabulary"), nb::arg("lowercase") = true, nb::arg("strip_accents") = true,
                nb::arg("unknown_token") = "[UNK]", nb::arg("cls_token") = "[CLS]",
                nb::arg("sep_token") = "[SEP]", nb::arg("continuing_subword_prefix") = "##",
                nb::arg("max_input_characters_per_word") = 100);
  // bind_common takes the class_ by reference, so encode and the shared properties are added to
  // this same type after its constructor.
  bind_common(wordpiece);

  nb::class_<ByteBPETokenizer> byte_bpe(m, "ByteBPETokenizer");
  // merges arrive as a list of string pairs, converted to vector<pair<string, string>>;
  // add_prefix_space is off by default.
  byte_bpe.def(nb::init<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>,
                        std::string, std::string, std::string, bool>(),
               nb::arg("vocabulary"), nb::arg("merges"), nb::arg("unknown_token") = "<unk>",
               nb::arg("cls_token") = "<s>", nb::arg("sep_token") = "</s>",
               nb::arg("add_prefix_space") = false);
  bind_common(byte_bpe);
  // The lambda takes the text as a std::string, so the str is copied into native memory before the
  // lock is released.
  byte_bpe.def("tokenize", [](const ByteBPETokenizer& t, const std::string& text) { return t.tokenize(text); },
               nb::arg("text"), ReleaseLock());

  nb::class_<XLMRobertaTokenizer> xlm_roberta(m, "XLMRobertaTokenizer");
  // scores and precompiled_charsmap are converted to a float vector and a byte vector; unknown_id
  // has no default and must always be given.
  xlm_roberta.def(nb::init<std::vector<std::string>, std::vector<float>, std::vector<std::uint8_t>,
                           std::int64_t, std::string, std::string>(),
                  nb::arg("vocabulary"), nb::arg("scores"), nb::arg("precompiled_charsmap"),
                  nb::arg("unknown_id"), nb::arg("cls_token") = "<s>", nb::arg("sep_token") = "</s>");
  bind_common(xlm_roberta);
  // tokenize is wrapped the same way as ByteBPETokenizer's: the text is converted before the lock
  // is released, and the result is converted after the lock is taken back.
  xlm_roberta.def("tokenize", [](const XLMRobertaTokenizer& t, const std::string& text) { return t.tokenize(text); },
                  nb::arg("text"), ReleaseLock());
}

}  // namespace corvane::python
