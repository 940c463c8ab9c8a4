// Processor and its eleven classes. Each class is built unloaded (no arguments) or loaded from a
// bundle directory; construction and properties keep the interpreter lock, processing and the
// model-specific methods release it while the native work runs (arguments are converted before,
// results after).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/processor.h"
#include "processors/constituency_processor.h"
#include "processors/coref_processor.h"
#include "processors/depparse_processor.h"
#include "processors/langid_processor.h"
#include "processors/lemma_processor.h"
#include "processors/morphseg_processor.h"
#include "processors/mwt_processor.h"
#include "processors/ner_processor.h"
#include "processors/pos_processor.h"
#include "processors/sentiment_processor.h"
#include "processors/tokenize_processor.h"
#include "python/bindings.h"
#include "python/processing_calls.h"

namespace nb = nanobind;

namespace corvane::python {

namespace {

// The two constructors shared by every class but the language identifier.
template <typename Class>
nb::class_<Class, Processor> bind_processor_class(nb::module_& m, const char* name) {
  // Registering Class with Processor as its base makes it a Python subclass, so it inherits
  // process, __call__, bulk_process and the base properties; Processor must already be registered
  // when this template runs.
  nb::class_<Class, Processor> cls(m, name);
  // The no-argument constructor builds an unloaded instance; the second loads from model_path,
  // with checksum verification off unless asked for.
  cls.def(nb::init<>())
      .def(nb::init<std::filesystem::path, bool>(), nb::arg("model_path"),
           nb::arg("verify_checksums") = false);
  // The class_ object is returned so callers can chain their class-specific methods and properties
  // onto the same registered type.
  return cls;
}

}  // namespace

void init_processors(nb::module_& m) {
  // The base class's processing takes only a Document or a list of Documents; the text overloads
  // exist only on Pipeline.
  nb::class_<Processor>(m, "Processor")
      .def_prop_ro("name", [](const Processor& p) { return p.name(); })
      .def_prop_ro("requires", [](const Processor& p) { return p.requirements(); })
      .def_prop_ro("provides", [](const Processor& p) { return p.provides(); })
      .def_prop_ro("module", [](const Processor& p) { return p.module(); })
      .def_prop_ro("implemented", &Processor::implemented)
      .def_prop_ro("bundle_path", &Processor::bundle_path)
      .def("process", &process_one<Processor, Document>, ReleasesLock())
      .def("__call__", &process_one<Processor, Document>, ReleasesLock())
      .def("bulk_process", &process_list<Processor, Document>, ReleasesLock())
      .def("__repr__", [](const Processor& p) {
        // For a processor named pos that is implemented, this gives "<pos processor
        // implemented=True>".
        return "<" + p.name() + " processor implemented=" + (p.implemented() ? "True>" : "False>");
      });

  // Bound by hand rather than through bind_processor_class because its loaded constructor takes a
  // third argument, lang_subset, which defaults to an empty list.
  nb::class_<LangIDProcessor, Processor>(m, "LangIDProcessor")
      .def(nb::init<>())
      .def(nb::init<std::filesystem::path, bool, std::vector<std::string>>(),
           nb::arg("model_path"), nb::arg("verify_checksums") = false,
           nb::arg("lang_subset") = std::vector<std::string>())
      .def_prop_ro("lang_subset", [](const LangIDProcessor& p) { return p.lang_subset(); })
      .def("identify", &LangIDProcessor::identify, ReleasesLock())
      .def("identify_many", &LangIDProcessor::identify_many, ReleasesLock());

  // predict_labels, like expand, is registered without nb::arg names, so Python can pass its
  // arguments only by position.
  bind_processor_class<TokenizeProcessor>(m, "TokenizeProcessor")
      .def("predict_labels", &TokenizeProcessor::predict_labels, ReleasesLock());

  bind_processor_class<MWTProcessor>(m, "MWTProcessor")
      .def("expand", &MWTProcessor::expand, ReleasesLock());

  // POSProcessor adds nothing beyond the shared constructors and the members inherited from
  // Processor.
  bind_processor_class<POSProcessor>(m, "POSProcessor");

  // pos defaults to None and accepts None explicitly; the lock is released only after both
  // arguments are converted.
  bind_processor_class<LemmaProcessor>(m, "LemmaProcessor")
      .def("lemmatize", &LemmaProcessor::lemmatize, nb::arg("word"),
           nb::arg("pos").none() = nb::none(), ReleasesLock());

  // DepparseProcessor, like POSProcessor, has only the shared constructors and inherited members.
  bind_processor_class<DepparseProcessor>(m, "DepparseProcessor");

  // tag converts tokens while holding the lock, releases it for tagging, and converts the result
  // after taking it back.
  bind_processor_class<NERProcessor>(m, "NERProcessor")
      .def("tag", &NERProcessor::tag, nb::arg("tokens"), ReleasesLock());

  // classify_many takes sentences with a batch_size that defaults to 5000; both classification
  // methods release the lock under the interruptible guard.
  bind_processor_class<SentimentProcessor>(m, "SentimentProcessor")
      .def("classify", &SentimentProcessor::classify, nb::arg("tokens"), ReleasesLock())
      .def("classify_many", &SentimentProcessor::classify_many, nb::arg("sentences"),
           nb::arg("batch_size") = std::uint64_t{5000}, ReleasesLock());

  // uses_xpos is a plain property that keeps the lock; parse and parse_many each take the tags as
  // an argument separate from the words.
  bind_processor_class<ConstituencyProcessor>(m, "ConstituencyProcessor")
      .def_prop_ro("uses_xpos", &ConstituencyProcessor::uses_xpos)
      .def("parse", &ConstituencyProcessor::parse, nb::arg("words"), nb::arg("tags"), ReleasesLock())
      .def("parse_many", &ConstituencyProcessor::parse_many, nb::arg("sentences"),
           nb::arg("tags"), ReleasesLock());

  // CorefProcessor gets two read-only flags and no methods of its own, so its only lock-releasing
  // calls are the inherited processing calls.
  bind_processor_class<CorefProcessor>(m, "CorefProcessor")
      .def_prop_ro("predicts_singletons", &CorefProcessor::predicts_singletons)
      .def_prop_ro("predicts_zero_anaphora", &CorefProcessor::predicts_zero_anaphora);

  // The method names match MorphSegPlan's; here they are reached through a processor loaded from
  // model_path.
  bind_processor_class<MorphSegProcessor>(m, "MorphSegProcessor")
      .def("segment", &MorphSegProcessor::segment, nb::arg("word"), ReleasesLock())
      .def("segment_many", &MorphSegProcessor::segment_many, nb::arg("words"), ReleasesLock());
}

}  // namespace corvane::python
