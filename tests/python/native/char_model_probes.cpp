// Test-only access to the character models: the sequence-to-sequence model, which the public
// module reaches only through the lemmatizer and the multi-word-token expander, and the batched
// encoding of the character language model.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "models/shared/char_lm_plan.h"
#include "models/shared/char_lm_rows_cache.h"
#include "models/shared/seq2seq_model.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

using Prediction = std::pair<std::string, std::optional<std::int64_t>>;

Prediction to_pair(Seq2SeqPrediction prediction) {
  return {std::move(prediction.text), prediction.edit_class};
}

// A float32 [rows, width] array that owns a copy of the rows.
nb::ndarray<nb::numpy, float, nb::ndim<2>> to_array(const std::vector<std::vector<float>>& rows,
                                                    std::size_t width) {
  auto* values = new std::vector<float>(rows.size() * width);
  for (std::size_t r = 0; r < rows.size(); ++r)
    std::memcpy(values->data() + r * width, rows[r].data(), width * sizeof(float));
  nb::capsule owner(values, [](void* p) noexcept { delete static_cast<std::vector<float>*>(p); });
  return nb::ndarray<nb::numpy, float, nb::ndim<2>>(values->data(), {rows.size(), width}, owner);
}

// The language model's batched path, which Python's CharLMPlan does not offer.
class CharLMBatchEncoder {
 public:
  CharLMBatchEncoder(std::filesystem::path path, bool verify)
      : plan_(std::move(path), verify) {}

  std::vector<nb::ndarray<nb::numpy, float, nb::ndim<2>>> encode_batch(
      std::vector<std::vector<std::string>> sentences) const {
    std::vector<std::vector<std::vector<float>>> rows;
    {
      nb::gil_scoped_release release;
      rows = plan_.encode_batch(sentences);
    }
    const auto width = static_cast<std::size_t>(plan_.hidden_size());
    std::vector<nb::ndarray<nb::numpy, float, nb::ndim<2>>> arrays;
    arrays.reserve(rows.size());
    for (const auto& sentence : rows) arrays.push_back(to_array(sentence, width));
    return arrays;
  }

 private:
  CharLMPlan plan_;
};

}  // namespace

void init_char_model_probes(nb::module_& m) {
  // The shared cache of backward language-model rows: its budget (0 turns reuse off) and how
  // often it was hit, so that tests and benchmarks can run with and without reuse.
  m.def("set_charlm_row_cache_capacity", &set_charlm_row_cache_capacity, nb::arg("bytes"));
  m.def("charlm_row_cache_capacity", &charlm_row_cache_capacity);
  m.def("charlm_row_cache_hits", &charlm_row_cache_hits);
  nb::class_<Seq2SeqModel>(m, "Seq2SeqModel")
      .def(nb::init<std::filesystem::path, bool>(), nb::arg("bundle_path"),
           nb::arg("verify_checksums") = false)
      .def_prop_ro("uses_pos", &Seq2SeqModel::uses_pos)
      .def(
          "predict",
          [](const Seq2SeqModel& model, std::string word, std::optional<std::string> pos,
             std::optional<std::int64_t> beam_size, bool never_unk) {
            nb::gil_scoped_release release;
            return to_pair(model.predict(word, pos, beam_size, never_unk));
          },
          nb::arg("word"), nb::arg("pos") = nb::none(), nb::arg("beam_size") = nb::none(),
          nb::arg("never_unk") = false)
      .def(
          "predict_many",
          [](const Seq2SeqModel& model, std::vector<std::string> words,
             std::vector<std::optional<std::string>> pos_tags,
             std::optional<std::int64_t> beam_size, bool never_unk) {
            std::vector<Seq2SeqPrediction> predictions;
            {
              nb::gil_scoped_release release;
              predictions = model.predict_many(words, pos_tags, beam_size, never_unk);
            }
            std::vector<Prediction> result;
            result.reserve(predictions.size());
            for (auto& prediction : predictions) result.push_back(to_pair(std::move(prediction)));
            return result;
          },
          nb::arg("words"), nb::arg("pos_tags"), nb::arg("beam_size") = nb::none(),
          nb::arg("never_unk") = false);

  nb::class_<CharLMBatchEncoder>(m, "CharLMBatchEncoder")
      .def(nb::init<std::filesystem::path, bool>(), nb::arg("bundle_path"),
           nb::arg("verify_checksums") = false)
      .def("encode_batch", &CharLMBatchEncoder::encode_batch, nb::arg("sentences"));
}

}  // namespace corvane::testing
