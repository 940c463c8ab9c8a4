// A test-only handle on the tagger plan: the encoder's rows of each sentence and the batched
// tags, for comparison with the eager reference.
#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "models/syntax/pos_model.h"
#include "tensor_rows.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

using Tags = std::tuple<std::string, std::string, std::string>;


// Holds one POSPlan, and each method calls into its implementation with the GIL released,
// converting the results into plain vectors and tuples that nanobind can return to Python.
class POSPlanProbe {
 public:
  POSPlanProbe(const std::filesystem::path& path, bool verify) : plan_(path, verify) {}

  std::vector<Matrix> encode(const std::vector<std::vector<std::string>>& sentences) const {
    std::vector<Matrix> result;
    {
      // The GIL is released only inside this block, so it is held again before `result` is handed
      // back for conversion; rows_of turns each sentence's tensor into rows of doubles, and an
      // undefined tensor gives an empty matrix.
      nb::gil_scoped_release release;
      for (const at::Tensor& rows : plan_.impl().encode_batch(sentences))
        result.push_back(rows_of(rows));
    }
    return result;
  }

  std::vector<std::vector<Tags>> tag(const std::vector<std::vector<std::string>>& sentences) const {
    std::vector<std::vector<Tags>> result;
    nb::gil_scoped_release release;
    for (const auto& predictions : plan_.impl().tag_sentences(sentences)) {
      auto& tags = result.emplace_back();
      // Each prediction becomes a (upos, xpos, feats) tuple, with one inner list for each entry
      // that tag_sentences returns, in the same order.
      for (const POSPrediction& p : predictions) tags.emplace_back(p.upos, p.xpos, p.feats);
    }
    return result;
  }

  // The sentence indices of each batch the encoder runs, in the order it runs them.
  std::vector<std::vector<std::size_t>> batches(
      const std::vector<std::vector<std::string>>& sentences) const {
    std::vector<std::vector<std::size_t>> result;
    nb::gil_scoped_release release;
    plan_.impl().encode_batches(
        sentences, [&](std::span<const std::size_t> batch, const at::Tensor&) {
          result.emplace_back(batch.begin(), batch.end());
        });
    return result;
  }

 private:
  POSPlan plan_;
};

}  // namespace

void init_pos_plan_probe(nb::module_& m) {
  nb::class_<POSPlanProbe>(m, "POSPlanProbe")
      .def(nb::init<const std::filesystem::path&, bool>(), nb::arg("bundle_path"),
           nb::arg("verify_checksums") = false)
      .def("encode", &POSPlanProbe::encode, nb::arg("sentences"))
      .def("tag", &POSPlanProbe::tag, nb::arg("sentences"))
      .def("batches", &POSPlanProbe::batches, nb::arg("sentences"));
}

}  // namespace corvane::testing
