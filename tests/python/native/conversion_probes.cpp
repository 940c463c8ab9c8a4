// Probes for the module's argument conversions and exception translation: functions that echo
// a converted argument, or throw a named native error.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/errors.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

// Builds a callable that throws `Error` made from the message; every type used with it must be
// constructible from a `std::string`.
template <typename Error>
std::function<void(const std::string&)> thrower() {
  return [](const std::string& message) { throw Error(message); };
}

void throw_native(const std::string& name, const std::string& message) {
  // A function-local static, built on the first call and reused by later ones; each key is the
  // name Python passes and each value throws one exception type, including an `int` and a bad
  // cast, so that translation of non-standard throws is covered too.
  static const std::map<std::string, std::function<void(const std::string&)>> throwers = {
      {"ProcessorNotImplementedError", thrower<ProcessorNotImplementedError>()},
      {"ProcessorRequirementsError", thrower<ProcessorRequirementsError>()},
      {"ModelBundleError", thrower<ModelBundleError>()},
      {"TokenizerModelError", thrower<TokenizerModelError>()},
      {"Seq2SeqModelError", thrower<Seq2SeqModelError>()},
      {"MWTModelError", thrower<MWTModelError>()},
      {"POSModelError", thrower<POSModelError>()},
      {"LemmaModelError", thrower<LemmaModelError>()},
      {"DepparseModelError", thrower<DepparseModelError>()},
      {"NERModelError", thrower<NERModelError>()},
      {"SentimentModelError", thrower<SentimentModelError>()},
      {"ConstituencyModelError", thrower<ConstituencyModelError>()},
      {"CorefModelError", thrower<CorefModelError>()},
      {"CharLMModelError", thrower<CharLMModelError>()},
      {"LangIDModelError", thrower<LangIDModelError>()},
      {"MorphSegModelError", thrower<MorphSegModelError>()},
      {"WordPieceError", thrower<WordPieceError>()},
      {"SubwordError", thrower<SubwordError>()},
      {"TransformerError", thrower<TransformerError>()},
      {"bad_alloc", [](const std::string&) { throw std::bad_alloc(); }},
      {"domain_error", thrower<std::domain_error>()},
      {"invalid_argument", thrower<std::invalid_argument>()},
      {"length_error", thrower<std::length_error>()},
      {"out_of_range", thrower<std::out_of_range>()},
      {"range_error", thrower<std::range_error>()},
      {"overflow_error", thrower<std::overflow_error>()},
      {"logic_error", thrower<std::logic_error>()},
      {"runtime_error", thrower<std::runtime_error>()},
      {"filesystem_error",
       [](const std::string& message) {
         // Built with an empty error code, so only the message carries the test's text.
         throw std::filesystem::filesystem_error(message, std::error_code());
       }},
      {"not_an_exception", [](const std::string&) { throw 42; }},
      {"bad_cast", [](const std::string&) { python::raise_bad_cast(); }},
  };
  // `at` throws `std::out_of_range` for a name missing from the map, so a misspelt name surfaces
  // as that error rather than the one asked for.
  throwers.at(name)(message);
}

}  // namespace

void init_conversion_probes(nb::module_& m) {
  m.def("throw_native", &throw_native, nb::arg("name"), nb::arg("message"));
  // Messages as bytes, which need not be UTF-8 (bundle strings quoted in messages).
  m.def("throw_native_bytes", [](const std::string& name, nb::bytes message) {
    // Built with the explicit size, so zero bytes and invalid UTF-8 pass into the message
    // unchanged.
    throw_native(name, std::string(message.c_str(), message.size()));
  }, nb::arg("name"), nb::arg("message"));
  // The same, having passed one layer per note, each adding its note as the engine's layers do.
  m.def("throw_native_with_notes", [](const std::string& name, const std::string& message,
                                      const std::vector<nb::bytes>& notes) {
    // The innermost layer; with no notes it is the only one and `throw_native` runs directly.
    std::function<void()> thrower = [&] { throw_native(name, message); };
    for (const nb::bytes& note : notes) {
      // `inner` captures the previous callable by value, so reassigning `thrower` does not make
      // the wrapper call itself. The first note wraps the innermost layer: with notes [a, b] the
      // call enters b's layer, then a's, then `throw_native`, and the exception passes a's layer
      // before b's.
      thrower = [inner = thrower, text = std::string(note.c_str(), note.size())] {
        with_error_note(inner, [&] { return text; });
      };
    }
    // Runs the outermost layer.
    thrower();
  }, nb::arg("name"), nb::arg("message"), nb::arg("notes"));
  // Each echo returns its argument after nanobind's conversion in and out, so tests see both the
  // converted value and which Python inputs a conversion refuses.
  m.def("echo_int64", [](std::int64_t v) { return v; });
  m.def("echo_uint64", [](std::uint64_t v) { return v; });
  m.def("echo_int32", [](std::int32_t v) { return v; });
  m.def("echo_bool", [](bool v) { return v; });
  m.def("echo_string", [](const std::string& v) { return v; });
  m.def("echo_optional_string", [](std::optional<std::string> v) { return v; });
  m.def("echo_path", [](const std::filesystem::path& v) { return v; });
  m.def("echo_strings", [](const std::vector<std::string>& v) { return v; });
  // Bound without `nb::arg`, so the parameter has no name and can only be passed by position;
  // `keywords` below names it `a` so it can also be passed by keyword.
  m.def("positional_only", [](std::int64_t a) { return a; });
  m.def("keywords", [](std::int64_t a) { return a; }, nb::arg("a"));
}

}  // namespace corvane::testing
