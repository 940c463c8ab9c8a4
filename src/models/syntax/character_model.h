#pragma once

// The character model of a tagger or parser that has no character language models: one
// unidirectional LSTM layer over a word's character embeddings, started from learned states;
// each output weighted by the sigmoid of its attention score (the weights are not normalised
// over the word) and summed; the sum projected by a linear map without bias.

#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

namespace corvane {

struct CharacterModelWeights {
  at::Tensor embedding;          // [characters, E]
  std::vector<at::Tensor> lstm;  // weight_ih [4C, E], weight_hh [4C, C], bias_ih [4C], bias_hh [4C]
  at::Tensor h0;                 // [1, 1, C]
  at::Tensor c0;                 // [1, 1, C]
  at::Tensor attention;          // [1, C]
  at::Tensor projection;         // [width, C]
};

class CharacterModel {
 public:
  // The shapes must have been checked; the tensors are only read.
  explicit CharacterModel(CharacterModelWeights weights) : weights_(std::move(weights)) {}

  // [words, width]: the projected vector of every word, from its character ids (one list per
  // word, none of them empty). Words of similar length run together; the result is what each
  // word gives alone, up to rounding.
  at::Tensor encode(std::span<const std::vector<std::int64_t>> words) const;

 private:
  CharacterModelWeights weights_;
};

}  // namespace corvane
