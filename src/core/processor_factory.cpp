/*
 * Maps each built-in processor name to two maker functions for its class and answers lookups by
 * name. make_unloaded_processor and make_loaded_processor find the name in kProcessorClasses, a
 * constexpr table searched in order, and call the matching maker; an unknown name throws
 * std::invalid_argument. Loaded makers pass the model path and the checksum flag, and only the
 * language identifier also receives the language subset.
 */
#include "core/processor_factory.h"

#include <stdexcept>
#include <utility>

#include "core/processors/constituency_processor.h"
#include "core/processors/coref_processor.h"
#include "core/processors/depparse_processor.h"
#include "core/processors/langid_processor.h"
#include "core/processors/lemma_processor.h"
#include "core/processors/morphseg_processor.h"
#include "core/processors/mwt_processor.h"
#include "core/processors/ner_processor.h"
#include "core/processors/pos_processor.h"
#include "core/processors/sentiment_processor.h"
#include "core/processors/tokenize_processor.h"

namespace corvane {
namespace {

template <class P>
std::shared_ptr<Processor> unloaded() {
  return std::make_shared<P>();
}

// The language subset is accepted so that every class shares one signature, and is dropped here.
template <class P>
std::shared_ptr<Processor> loaded(std::filesystem::path model_path, bool verify_checksums,
                                  std::vector<std::string>) {
  return std::make_shared<P>(std::move(model_path), verify_checksums);
}

// Only LangIDProcessor keeps the subset.
template <>
std::shared_ptr<Processor> loaded<LangIDProcessor>(std::filesystem::path model_path,
                                                   bool verify_checksums,
                                                   std::vector<std::string> lang_subset) {
  return std::make_shared<LangIDProcessor>(std::move(model_path), verify_checksums,
                                           std::move(lang_subset));
}

// Plain function pointers keep the table constexpr; each entry holds the instances of the two
// templates for one class.
struct ProcessorClass {
  std::string_view name;
  std::shared_ptr<Processor> (*make_unloaded)();
  std::shared_ptr<Processor> (*make_loaded)(std::filesystem::path, bool,
                                            std::vector<std::string>);
};

template <class P>
constexpr ProcessorClass processor_class(std::string_view name) {
  return {name, unloaded<P>, loaded<P>};
}

// In the order of the built-in specification table.
constexpr ProcessorClass kProcessorClasses[] = {
    processor_class<LangIDProcessor>("langid"),
    processor_class<TokenizeProcessor>("tokenize"),
    processor_class<MWTProcessor>("mwt"),
    processor_class<POSProcessor>("pos"),
    processor_class<LemmaProcessor>("lemma"),
    processor_class<DepparseProcessor>("depparse"),
    processor_class<NERProcessor>("ner"),
    processor_class<SentimentProcessor>("sentiment"),
    processor_class<ConstituencyProcessor>("constituency"),
    processor_class<CorefProcessor>("coref"),
    processor_class<MorphSegProcessor>("morphseg"),
};

// The comparison is exact and case-sensitive, so "POS" finds no entry and nullptr is returned.
const ProcessorClass* find_processor_class(std::string_view name) {
  for (const auto& processor_class : kProcessorClasses) {
    if (processor_class.name == name) return &processor_class;
  }
  return nullptr;
}

const ProcessorClass& processor_class_named(const std::string& name) {
  const auto* found = find_processor_class(name);
  // Unlike unknown_processor, this exception carries no note listing the valid names.
  if (found == nullptr) throw std::invalid_argument("unknown processor: '" + name + "'");
  return *found;
}

}  // namespace

// True only for the eleven names in kProcessorClasses.
bool is_processor_name(std::string_view name) { return find_processor_class(name) != nullptr; }

std::shared_ptr<Processor> make_unloaded_processor(const std::string& name) {
  return processor_class_named(name).make_unloaded();
}

std::shared_ptr<Processor> make_loaded_processor(const std::string& name,
                                                 std::filesystem::path model_path,
                                                 bool verify_checksums,
                                                 std::vector<std::string> lang_subset) {
  // The subset is moved on even for classes whose maker drops it.
  return processor_class_named(name).make_loaded(std::move(model_path), verify_checksums,
                                                 std::move(lang_subset));
}

}  // namespace corvane
