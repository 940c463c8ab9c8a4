// A test-only handle on the sentiment classifier's network: the logits of one batch as the
// classifier pads it, so that tests can compare them with an eager computation, and the
// padded length it uses.
#include <cstdint>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/to.h>
#include <c10/core/InferenceMode.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/errors.h"
#include "models/analysis/sentiment_model.h"
#include "models/shared/torch_errors.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

class SentimentProbe {
 public:
  SentimentProbe(const std::string& path, bool verify) : plan_(path, verify) {}

  // Row b holds the logits of list b, the lists forming one batch in the order given.
  std::vector<std::vector<double>> logits(const TokenLists& batch) const {
    c10::InferenceMode guard;
    return with_torch_errors_as<SentimentModelError>([&] {
      const at::Tensor values = plan_.impl().forward(batch).to(at::kDouble).contiguous();
      std::vector<std::vector<double>> rows;
      const double* data = values.const_data_ptr<double>();
      for (std::int64_t r = 0; r < values.size(0); ++r)
        rows.emplace_back(data + r * values.size(1), data + (r + 1) * values.size(1));
      return rows;
    });
  }

  std::int64_t min_padded_length() const { return plan_.impl().min_padded_length; }

 private:
  SentimentPlan plan_;
};

}  // namespace

void init_sentiment_probe(nb::module_& m) {
  nb::class_<SentimentProbe>(m, "SentimentProbe")
      .def(nb::init<const std::string&, bool>(), nb::arg("path"), nb::arg("verify_checksums") = false)
      .def("logits", &SentimentProbe::logits, nb::arg("batch"), nb::call_guard<nb::gil_scoped_release>())
      .def_prop_ro("min_padded_length", &SentimentProbe::min_padded_length);
}

}  // namespace corvane::testing
