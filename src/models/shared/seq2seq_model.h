#pragma once

// The character sequence-to-sequence model of the lemmatizer and the multi-word-token expander:
// a bidirectional LSTM encoder over a word's characters (optionally behind a part-of-speech
// row), an attention LSTM decoder, an optional copy mixture over the source characters and an
// optional edit classifier. No libtorch type appears here.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct Seq2SeqPrediction {
  std::string text;
  // Present exactly when the model has an edit classifier.
  std::optional<std::int64_t> edit_class;
};

class Seq2SeqModel {
 public:
  // Opens its own ModelBundle on the "lemma" or "mwt" bundle directory. Throws
  // Seq2SeqModelError (also for malformed assets) or the bundle's ModelBundleError.
  Seq2SeqModel(std::filesystem::path bundle_path, bool verify_checksums);
  ~Seq2SeqModel();
  Seq2SeqModel(const Seq2SeqModel&) = delete;
  Seq2SeqModel& operator=(const Seq2SeqModel&) = delete;

  bool uses_pos() const;

  // Decodes one word: greedily when the beam size (the override, else the configured one) is 1,
  // by beam search otherwise. `pos` is required when uses_pos(); `never_unk` keeps "<UNK>" from
  // being chosen.
  Seq2SeqPrediction predict(const std::string& word, const std::optional<std::string>& pos,
                            std::optional<std::int64_t> beam_size, bool never_unk) const;

  // One prediction per word, in input order; with beam size 1 the words are decoded in batches
  // sorted by length.
  std::vector<Seq2SeqPrediction> predict_many(
      const std::vector<std::string>& words, const std::vector<std::optional<std::string>>& pos_tags,
      std::optional<std::int64_t> beam_size, bool never_unk) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
