// The module's nineteen exception types. Each native error type becomes the Python type of the
// same name; translators run last-registered first and every per-model type is registered after
// ModelBundleError, so the most derived type always wins. Standard exceptions that match none of
// them fall through to the binding layer's standard mapping (IndexError, ValueError, ...).
#include "core/errors.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace corvane::python {

void init_exceptions(nb::module_& m) {
  nb::exception<ProcessorNotImplementedError>(m, "ProcessorNotImplementedError",
                                              PyExc_NotImplementedError);
  nb::exception<ProcessorRequirementsError>(m, "ProcessorRequirementsError", PyExc_ValueError);
  nb::exception<ModelBundleError> bundle_error(m, "ModelBundleError", PyExc_RuntimeError);
  nb::exception<TokenizerModelError>(m, "TokenizerModelError", bundle_error);
  nb::exception<Seq2SeqModelError>(m, "Seq2SeqModelError", bundle_error);
  nb::exception<MWTModelError>(m, "MWTModelError", bundle_error);
  nb::exception<POSModelError>(m, "POSModelError", bundle_error);
  nb::exception<LemmaModelError>(m, "LemmaModelError", bundle_error);
  nb::exception<DepparseModelError>(m, "DepparseModelError", bundle_error);
  nb::exception<NERModelError>(m, "NERModelError", bundle_error);
  nb::exception<SentimentModelError>(m, "SentimentModelError", bundle_error);
  nb::exception<ConstituencyModelError>(m, "ConstituencyModelError", bundle_error);
  nb::exception<CorefModelError>(m, "CorefModelError", bundle_error);
  nb::exception<CharLMModelError>(m, "CharLMModelError", bundle_error);
  nb::exception<LangIDModelError>(m, "LangIDModelError", bundle_error);
  nb::exception<MorphSegModelError>(m, "MorphSegModelError", bundle_error);
  nb::exception<WordPieceError>(m, "WordPieceError", PyExc_RuntimeError);
  nb::exception<SubwordError>(m, "SubwordError", PyExc_RuntimeError);
  nb::exception<TransformerError>(m, "TransformerError", PyExc_RuntimeError);
}

}  // namespace corvane::python
