/*
 * Registers each built-in processor class under its kName in a constant table and builds
 * processors by looking a name up there. Every row pairs a default-constructing maker with a
 * loading maker; the loading maker drops the language subset except for the language identifier,
 * whose specialization passes it on. builtin_processor_factory hands the two lookup functions to
 * pipelines.
 */
#include "processors/builtin_processors.h"

#include <string_view>
#include <utility>

#include "core/processor_table.h"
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

namespace corvane {
namespace {

template <class P>
std::shared_ptr<Processor> unloaded() {
  return std::make_shared<P>();
}

// The unnamed third parameter gives every class the same function-pointer type as the language
// identifier's loader; its value is discarded here.
template <class P>
std::shared_ptr<Processor> loaded(std::filesystem::path model_path, bool verify_checksums,
                                  std::vector<std::string>) {
  return std::make_shared<P>(std::move(model_path), verify_checksums);
}

// Only the language identifier's constructor takes the language subset, so its loader is
// specialized to forward it.
template <>
std::shared_ptr<Processor> loaded<LangIDProcessor>(std::filesystem::path model_path,
                                                   bool verify_checksums,
                                                   std::vector<std::string> lang_subset) {
  return std::make_shared<LangIDProcessor>(std::move(model_path), verify_checksums,
                                           std::move(lang_subset));
}

// One table row; processor_class fills the name and both makers from the same type, so they always
// refer to one class.
struct ProcessorClass {
  std::string_view name;
  std::shared_ptr<Processor> (*make_unloaded)();
  std::shared_ptr<Processor> (*make_loaded)(std::filesystem::path, bool,
                                            std::vector<std::string>);
};

// A class is registered under the name of the table row it runs.
template <class P>
constexpr ProcessorClass processor_class() {
  return {P::kName, unloaded<P>, loaded<P>};
}

// One class per row of the processor table, in its order.
constexpr ProcessorClass kProcessorClasses[] = {
    processor_class<LangIDProcessor>(),
    processor_class<TokenizeProcessor>(),
    processor_class<MWTProcessor>(),
    processor_class<POSProcessor>(),
    processor_class<LemmaProcessor>(),
    processor_class<DepparseProcessor>(),
    processor_class<NERProcessor>(),
    processor_class<SentimentProcessor>(),
    processor_class<ConstituencyProcessor>(),
    processor_class<CorefProcessor>(),
    processor_class<MorphSegProcessor>(),
};

// Linear search over the eleven rows; the first row whose name equals `name` is returned, and no
// match throws the error built by unknown_processor.
const ProcessorClass& processor_class_named(std::string_view name) {
  for (const auto& processor_class : kProcessorClasses) {
    if (processor_class.name == name) return processor_class;
  }
  throw unknown_processor(name);
}

}  // namespace

std::shared_ptr<Processor> make_unloaded_processor(const std::string& name) {
  return processor_class_named(name).make_unloaded();
}

std::shared_ptr<Processor> make_loaded_processor(const std::string& name,
                                                 std::filesystem::path model_path,
                                                 bool verify_checksums,
                                                 std::vector<std::string> lang_subset) {
  return processor_class_named(name).make_loaded(std::move(model_path), verify_checksums,
                                                 std::move(lang_subset));
}

// Pipelines built with this factory create processors only through the two lookup functions above.
ProcessorFactory builtin_processor_factory() {
  return {make_unloaded_processor, make_loaded_processor};
}

}  // namespace corvane
