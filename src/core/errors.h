#pragma once

// The engine's named error types. Each carries its fixed message and the notes of what is known
// beyond it (error_notes.h). Model loading and inference throw their model's own type; the
// Python module translates each to the Python exception of the same name (the most derived type
// wins), with the notes.

#include <stdexcept>

#include "core/error_notes.h"

namespace corvane {

// A processor without a loaded model was asked to run.
class ProcessorNotImplementedError : public std::logic_error, public ErrorNotes {
 public:
  using std::logic_error::logic_error;
};

// A pipeline's processors do not meet each other's requirements.
class ProcessorRequirementsError : public std::invalid_argument, public ErrorNotes {
 public:
  using std::invalid_argument::invalid_argument;
};

// A model bundle or model index is unusable; the base of every model's own error type.
class ModelBundleError : public std::runtime_error, public ErrorNotes {
 public:
  using std::runtime_error::runtime_error;
};

#define CORVANE_MODEL_ERROR(Name)          \
  class Name : public ModelBundleError {   \
   public:                                 \
    using ModelBundleError::ModelBundleError; \
  }

CORVANE_MODEL_ERROR(TokenizerModelError);
CORVANE_MODEL_ERROR(Seq2SeqModelError);
CORVANE_MODEL_ERROR(MWTModelError);
CORVANE_MODEL_ERROR(POSModelError);
CORVANE_MODEL_ERROR(LemmaModelError);
CORVANE_MODEL_ERROR(DepparseModelError);
CORVANE_MODEL_ERROR(NERModelError);
CORVANE_MODEL_ERROR(SentimentModelError);
CORVANE_MODEL_ERROR(ConstituencyModelError);
CORVANE_MODEL_ERROR(CorefModelError);
CORVANE_MODEL_ERROR(CharLMModelError);
CORVANE_MODEL_ERROR(LangIDModelError);
CORVANE_MODEL_ERROR(MorphSegModelError);

#undef CORVANE_MODEL_ERROR

// The WordPiece tokenizer's errors.
class WordPieceError : public std::runtime_error, public ErrorNotes {
 public:
  using std::runtime_error::runtime_error;
};

// The byte-level BPE and XLM-R tokenizers' errors.
class SubwordError : public std::runtime_error, public ErrorNotes {
 public:
  using std::runtime_error::runtime_error;
};

// The transformer encoder's errors.
class TransformerError : public std::runtime_error, public ErrorNotes {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace corvane
