// A test-only handle on the parser plan: the encoder's rows, the scores and the parses of
// sentences given as (text, lemma, upos, xpos) tuples, for comparison with the eager reference.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <c10/core/InferenceMode.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "models/syntax/depparse_model.h"
#include "tensor_rows.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

using WordTuple = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                             std::optional<std::string>>;
using Parse = std::vector<std::tuple<std::int32_t, std::string>>;


// Converts each sentence's (text, lemma, upos, xpos) tuples to parser inputs, one vector per
// sentence in the same order; an empty sentence gives an empty vector, keeping indices aligned
// with the caller's list.
std::vector<std::vector<DepparseWordInput>> inputs_of(
    const std::vector<std::vector<WordTuple>>& sentences) {
  std::vector<std::vector<DepparseWordInput>> inputs;
  for (const auto& words : sentences) {
    auto& sentence = inputs.emplace_back();
    // The fifth field of each input is always left empty.
    for (const auto& [text, lemma, upos, xpos] : words)
      sentence.push_back({text, lemma, upos, xpos, std::nullopt});
  }
  return inputs;
}

// Keeps only the head and relation of each prediction, in word order.
Parse parse_of(const std::vector<DepparsePrediction>& predictions) {
  Parse parse;
  for (const DepparsePrediction& p : predictions) parse.emplace_back(p.head, p.deprel);
  return parse;
}

class DepparsePlanProbe {
 public:
  DepparsePlanProbe(const std::filesystem::path& path, bool verify) : plan_(path, verify) {}

  // Encoded rows [n + 1, 2H] of each sentence, the root row first.
  std::vector<Matrix> encode(const std::vector<std::vector<WordTuple>>& sentences) const {
    const auto inputs = inputs_of(sentences);
    std::vector<Matrix> result;
    // The GIL stays released until return, so converting `result` to Python happens after it is
    // held again; `InferenceMode` turns off autograd bookkeeping for the tensors made below.
    nb::gil_scoped_release release;
    c10::InferenceMode guard;
    for (const at::Tensor& rows : plan_.impl().encode_batch(inputs))
      result.push_back(rows.defined() ? rows_of(rows.squeeze(0)) : Matrix{});
    return result;
  }

  // Arc scores [N, N] and relation scores [N × N, R] of each sentence, from the batched scorer.
  std::vector<std::tuple<Matrix, Matrix>> scores(
      const std::vector<std::vector<WordTuple>>& sentences) const {
    const auto inputs = inputs_of(sentences);
    std::vector<std::tuple<Matrix, Matrix>> result;
    nb::gil_scoped_release release;
    c10::InferenceMode guard;
    const auto& impl = plan_.impl();
    for (const SentenceScores& s :
         impl.score_batch(impl.encode_batch(inputs), inputs, /*keep_relation_scores=*/true)) {
      // A sentence without arc scores gets a pair of empty matrices, keeping positions aligned
      // with the input.
      if (!s.arcs.defined()) {
        result.emplace_back();
        continue;
      }
      // `n` counts rows including the root. The relation scores are flattened from four dimensions
      // to [n × n, R]: for example [1, 4, 4, 5] becomes [16, 5].
      const std::int64_t n = s.arcs.size(1);
      result.emplace_back(
          rows_of(s.arcs.squeeze(0)),
          rows_of(s.relation_scores.reshape({n * n, s.relation_scores.size(3)})));
    }
    return result;
  }

  // Per sentence, the relation repair's passes and tree decodings, from the batched scorer.
  std::vector<std::tuple<std::size_t, std::size_t>> repairs(
      const std::vector<std::vector<WordTuple>>& sentences) const {
    const auto inputs = inputs_of(sentences);
    std::vector<std::tuple<std::size_t, std::size_t>> result;
    nb::gil_scoped_release release;
    c10::InferenceMode guard;
    const auto& impl = plan_.impl();
    // Scored the same way as `scores`, but without asking for relation scores to be kept.
    const std::vector<SentenceScores> scores = impl.score_batch(impl.encode_batch(inputs), inputs);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      RepairCounts counts;
      // Decoding fills `counts` only for non-empty sentences; an empty one reports a
      // default-constructed `RepairCounts`.
      if (!inputs[i].empty()) impl.decode(inputs[i], scores[i], &counts);
      // Each tuple holds passes first, then decodings.
      result.emplace_back(counts.passes, counts.decodings);
    }
    return result;
  }

  // Heads and relations from the batched path.
  std::vector<Parse> parse(const std::vector<std::vector<WordTuple>>& sentences) const {
    const auto inputs = inputs_of(sentences);
    std::vector<Parse> result;
    nb::gil_scoped_release release;
    // `run_batch` gives one prediction list per sentence, each reduced to (head, relation) pairs.
    for (const auto& predictions : plan_.impl().run_batch(inputs))
      result.push_back(parse_of(predictions));
    return result;
  }

 private:
  DepparsePlan plan_;
};

}  // namespace

void init_depparse_plan_probe(nb::module_& m) {
  // `verify_checksums` defaults to false, so tests open bundles without checking checksums unless
  // they ask.
  nb::class_<DepparsePlanProbe>(m, "DepparsePlanProbe")
      .def(nb::init<const std::filesystem::path&, bool>(), nb::arg("bundle_path"),
           nb::arg("verify_checksums") = false)
      .def("encode", &DepparsePlanProbe::encode, nb::arg("sentences"))
      .def("scores", &DepparsePlanProbe::scores, nb::arg("sentences"))
      .def("parse", &DepparsePlanProbe::parse, nb::arg("sentences"))
      .def("repairs", &DepparsePlanProbe::repairs, nb::arg("sentences"));
}

}  // namespace corvane::testing
