// A test-only handle on the entity recognizer's pieces behind `tag`: the word and delta ids of
// a sentence's tokens and the tagger's input rows.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/InferenceMode.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "models/analysis/ner_model.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

class NERProbe {
 public:
  NERProbe(const std::string& path, bool verify) : plan_(path, verify) {}

  std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> token_ids(
      const std::vector<std::string>& tokens) const {
    const std::vector<std::string>* sentence = &tokens;
    auto ids = plan_.impl().token_ids({&sentence, 1});
    return {std::move(ids.words), std::move(ids.deltas)};
  }

  // Rows of the tagger input, [tokens][m].
  std::vector<std::vector<float>> tagger_input(const std::vector<std::string>& tokens) const {
    c10::InferenceMode guard;
    const std::vector<std::string>* sentence = &tokens;
    const at::Tensor input = plan_.impl().embed_words({&sentence, 1}).contiguous();
    std::vector<std::vector<float>> rows;
    const float* data = input.data_ptr<float>();
    for (std::int64_t r = 0; r < input.size(0); ++r)
      rows.emplace_back(data + r * input.size(1), data + (r + 1) * input.size(1));
    return rows;
  }

 private:
  NERPlan plan_;
};

}  // namespace

void init_ner_probe(nb::module_& m) {
  nb::class_<NERProbe>(m, "NERProbe")
      .def(nb::init<const std::string&, bool>(), nb::arg("path"), nb::arg("verify_checksums") = false)
      .def("token_ids", &NERProbe::token_ids)
      .def("tagger_input", &NERProbe::tagger_input);
}

}  // namespace corvane::testing
