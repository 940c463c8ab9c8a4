// A test-only handle on the tokenizer plan: its host operations and the pieces behind them
// (paragraph inputs, single and batched labelling), until the public bindings expose the
// processor.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "core/document.h"
#include "core/errors.h"
#include "models/text/tokenizer_model.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

// (text, start_char, end_char, misc, spaces_before, spaces_after) of every token, by sentence.
using TokenRow = std::tuple<std::string, std::int32_t, std::int32_t, std::optional<std::string>,
                            std::string, std::string>;
using DocumentRows = std::vector<std::vector<TokenRow>>;

// Flattens a document into one vector of TokenRow for each sentence; a token without a start or
// end character gets -1 in that field.
DocumentRows rows_of(const Document& document) {
  DocumentRows rows;
  const SentenceSequence sentences = document.sentences();
  for (std::uint64_t s = 0; s < sentences.size(); ++s) {
    std::vector<TokenRow> tokens;
    // The sizes are unsigned but `at` takes a signed index, so each loop counter is cast.
    const TokenSequence sequence = sentences.at(static_cast<std::int64_t>(s)).tokens();
    for (std::uint64_t t = 0; t < sequence.size(); ++t) {
      const Token token = sequence.at(static_cast<std::int64_t>(t));
      tokens.emplace_back(token.text(), token.start_char().value_or(-1),
                          token.end_char().value_or(-1), token.misc(), token.spaces_before(),
                          token.spaces_after());
    }
    rows.push_back(std::move(tokens));
  }
  return rows;
}

// Exactly one paragraph of `text` under the plan's line-break rule.
Paragraph only_paragraph(const TokenizerPlan::Impl& model, const std::string& text) {
  // Splitting uses the model's own skip_newline, so the paragraph is the one the plan itself would
  // see; an empty text or a text with several paragraphs throws invalid_argument.
  auto paragraphs = split_paragraphs(text, model.skip_newline);
  if (paragraphs.size() != 1) throw std::invalid_argument("expected one paragraph");
  return std::move(paragraphs[0]);
}

class TokenizerProbe {
 public:
  // `plan_` is declared before `model_`, so it is built first and `model_` can point at its
  // implementation.
  TokenizerProbe(const std::string& path, bool verify)
      : plan_(path, verify), model_(&plan_.impl()) {}

  std::vector<int> predict_labels(const std::string& text) {
    nb::gil_scoped_release release;
    return plan_.predict_labels(text);
  }

  std::tuple<DocumentRows, std::optional<std::string>, std::string> process(
      const std::string& text) {
    nb::gil_scoped_release release;
    // The plan is given a Document made from the raw text, and the result also carries the
    // document's language and its CoNLL rendering.
    const Document document = plan_.process(Document(text));
    return {rows_of(document), document.lang(), document.to_conll()};
  }

  std::vector<DocumentRows> process_many(const std::vector<std::string>& texts) {
    nb::gil_scoped_release release;
    std::vector<Document> documents;
    for (const std::string& text : texts) documents.emplace_back(text);
    std::vector<DocumentRows> results;
    // Converts the documents in the order process_many returns them.
    for (const Document& document : plan_.process_many(documents))
      results.push_back(rows_of(document));
    return results;
  }

  // Unit ids and row-major features of the text's one paragraph.
  std::pair<std::vector<std::int64_t>, std::vector<float>> paragraph_inputs(
      const std::string& text) const {
    const Paragraph paragraph = only_paragraph(*model_, text);
    // The ids and the features both come from the same paragraph, so their units line up.
    return {model_->unit_ids(paragraph), model_->unit_features(paragraph)};
  }

  // Labels of one-paragraph texts, each alone (windows) or pooled into batches.
  std::vector<LabelVector> label_paragraphs(const std::vector<std::string>& texts, bool pooled) {
    std::vector<Paragraph> paragraphs;
    // Every text is split and checked before any prediction runs, so a single text that is not
    // exactly one paragraph makes the whole call throw before any labels are computed.
    for (const std::string& text : texts) paragraphs.push_back(only_paragraph(*model_, text));
    nb::gil_scoped_release release;
    if (!pooled) {
      std::vector<LabelVector> labels;
      for (const Paragraph& paragraph : paragraphs)
        labels.push_back(model_->predict_paragraph(paragraph));
      return labels;
    }
    // The pointers refer to elements of `paragraphs`, which is not changed after this point, so
    // they stay valid while predict_paragraphs runs.
    std::vector<const Paragraph*> pointers;
    for (const Paragraph& paragraph : paragraphs) pointers.push_back(&paragraph);
    return model_->predict_paragraphs(pointers);
  }

  // The labels of one window [start, start + length) of the text's paragraph.
  LabelVector predict_window(const std::string& text, std::size_t start, std::size_t length) {
    const Paragraph paragraph = only_paragraph(*model_, text);
    // The features are kept in a named local that outlives the call. The window covers units start
    // through start + length - 1; for example, start 4 and length 3 cover units 4, 5 and 6.
    const auto features = model_->unit_features(paragraph);
    return model_->predict_window(paragraph, model_->unit_ids(paragraph), features, start, length);
  }

  std::string bundle_language() const { return plan_.bundle().language(); }
  std::int64_t batch_size() const { return model_->batch_size; }

 private:
  TokenizerPlan plan_;
  const TokenizerPlan::Impl* model_;
};

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {

void init_tokenizer_plan_probe(nb::module_& m) {
  // The constructor's checksum flag is the keyword `verify`, which defaults to false.
  nb::class_<TokenizerProbe>(m, "TokenizerProbe")
      .def(nb::init<const std::string&, bool>(), nb::arg("path"), nb::arg("verify") = false)
      .def("predict_labels", &TokenizerProbe::predict_labels)
      .def("process", &TokenizerProbe::process)
      .def("process_many", &TokenizerProbe::process_many)
      .def("paragraph_inputs", &TokenizerProbe::paragraph_inputs)
      .def("label_paragraphs", &TokenizerProbe::label_paragraphs, nb::arg("texts"),
           nb::arg("pooled"))
      .def("predict_window", &TokenizerProbe::predict_window)
      .def_prop_ro("bundle_language", &TokenizerProbe::bundle_language)
      .def_prop_ro("batch_size", &TokenizerProbe::batch_size);
}

}  // namespace corvane::testing
