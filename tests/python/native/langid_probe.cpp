// A test-only handle on the language identifier's network: the summed output of one text, in
// one pass or segment by segment, so that the segmented reading of long texts can be compared
// with the pass it stands in for at sizes a test can afford.
#include <cstddef>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/InferenceMode.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "models/text/langid_model.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

std::vector<double> values_of(const at::Tensor& row) {
  const at::Tensor values = row.contiguous();
  return {values.data_ptr<double>(), values.data_ptr<double>() + values.numel()};
}

class LangIDProbe {
 public:
  explicit LangIDProbe(const std::string& path) : plan_(path, false), model_(&plan_.impl()) {}

  // The top layer's states added up over the text's characters, 2 hidden_dim values.
  std::vector<double> summed_output(const std::string& text) const {
    const std::vector<EncodedText> texts = {model_->encode(text)};
    const std::size_t position = 0;
    nb::gil_scoped_release release;
    c10::InferenceMode guard;
    return values_of(model_->summed_outputs(texts, {&position, 1}));
  }

  std::vector<double> summed_output_in_segments(const std::string& text,
                                                std::size_t segment_length) const {
    const EncodedText ids = model_->encode(text);
    nb::gil_scoped_release release;
    c10::InferenceMode guard;
    return values_of(model_->summed_output_in_segments(ids, segment_length));
  }

  std::size_t characters_per_pass() const { return model_->characters_per_pass(); }

 private:
  LangIDPlan plan_;
  const LangIDPlan::Impl* model_;
};

}  // namespace

void init_langid_probe(nb::module_& m) {
  nb::class_<LangIDProbe>(m, "LangIDProbe")
      .def(nb::init<const std::string&>(), nb::arg("path"))
      .def("summed_output", &LangIDProbe::summed_output)
      .def("summed_output_in_segments", &LangIDProbe::summed_output_in_segments, nb::arg("text"),
           nb::arg("segment_length"))
      .def_prop_ro("characters_per_pass", &LangIDProbe::characters_per_pass);
}

}  // namespace corvane::testing
