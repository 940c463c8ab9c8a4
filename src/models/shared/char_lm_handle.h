#pragma once

// The owning handle of a character language model, usable where libtorch is not visible (the
// plans' public headers): the model type stays incomplete and its deleter lives with the model.

#include <memory>

namespace corvane {

class CharLM;

// Deletes a model; the one deleter of every owning CharLM pointer.
void destroy_charlm(CharLM* model) noexcept;

struct CharLMDeleter {
  void operator()(CharLM* model) const noexcept { destroy_charlm(model); }
};

using CharLMPtr = std::unique_ptr<CharLM, CharLMDeleter>;

}  // namespace corvane
