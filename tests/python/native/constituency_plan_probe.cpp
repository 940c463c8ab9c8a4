// A test-only handle on the constituency parser's word encoder: the rows it gives each sentence
// of a call (the word LSTM's outputs projected to the parser's width, between the boundary
// rows), so that tests can compare them across calls bit for bit.
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <c10/core/InferenceMode.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/errors.h"
#include "models/analysis/constituency_model.h"
#include "models/shared/torch_errors.h"
#include "tensor_rows.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

class ConstituencyPlanProbe {
 public:
  ConstituencyPlanProbe(const std::filesystem::path& path, bool verify) : plan_(path, verify) {}

  // One matrix per sentence, the sentences encoded in one call.
  std::vector<Matrix> encode(const std::vector<std::vector<std::string>>& words,
                             const std::vector<std::vector<std::string>>& tags) const {
    std::vector<Matrix> result;
    nb::gil_scoped_release release;
    c10::InferenceMode guard;
    std::vector<std::size_t> sentences(words.size());
    std::iota(sentences.begin(), sentences.end(), 0);
    const std::vector<at::Tensor> encoded = with_torch_errors_as<ConstituencyModelError>(
        [&] { return plan_.impl().encode_words(words, tags, sentences); });
    for (const at::Tensor& rows : encoded) result.push_back(rows_of(rows));
    return result;
  }

 private:
  ConstituencyPlan plan_;
};

}  // namespace

void init_constituency_plan_probe(nb::module_& m) {
  nb::class_<ConstituencyPlanProbe>(m, "ConstituencyPlanProbe")
      .def(nb::init<const std::filesystem::path&, bool>(), nb::arg("bundle_path"),
           nb::arg("verify_checksums") = false)
      .def("encode", &ConstituencyPlanProbe::encode, nb::arg("words"), nb::arg("tags"));
}

}  // namespace corvane::testing
