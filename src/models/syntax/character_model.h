#pragma once

// The character model of a tagger or parser that has no character language models: one
// unidirectional LSTM layer over a word's character embeddings, started from learned states;
// each output weighted by the sigmoid of its attention score (the weights are not normalised
// over the word) and summed; the sum projected by a linear map without bias.

#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

#include "models/shared/row_linear.h"
#include "models/syntax/encoder_lstm.h"

namespace corvane {

struct CharacterModelWeights {
  at::Tensor embedding;   // [characters, E]
  at::Tensor attention;   // [1, C]
  at::Tensor projection;  // [width, C]
};

class CharacterModel {
 public:
  // `lstm` is the one-layer, forward-only LSTM of E inputs and C units, with its learned initial
  // states. The other tensors' shapes must have been checked; they are only read.
  CharacterModel(const CharacterModelWeights& weights, EncoderLstm lstm);

  // [words, width] in the embedding's element type: the projected vector of every word, from
  // its character ids (one list per word, none of them empty). Words of similar length run
  // together; each word's vector is the same, bit for bit, whatever words it runs with.
  at::Tensor encode(std::span<const std::vector<std::int64_t>> words) const;

 private:
  at::Tensor embedding_;
  std::vector<float> attention_;  // [C]
  RowLinear projection_;
  EncoderLstm lstm_;
};

}  // namespace corvane
