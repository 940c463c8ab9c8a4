/*
 * Builds a fixed chain of processors and runs documents through it in order. Construction rejects
 * a bad configuration, then makes each processor through the factory: unloaded when there is no
 * model directory, otherwise loaded from the bundle resolved for its package. It then checks
 * requirements, and a PackageChoiceError gets a hint from packages_that_load. process and
 * bulk_process hand the document or list to each processor in turn, with an interruption point
 * before each and a note naming any processor that fails.
 */
#include "core/pipeline.h"

#include <cstddef>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/call_interruption.h"
#include "core/errors.h"
#include "core/model_index.h"
#include "core/package_choice_hint.h"
#include "core/processor_table.h"
#include "core/quoted_input.h"

namespace corvane {
namespace {

// Runs one processor of the pipeline; an error that escapes names the processor in a note, and
// a processor without a model says why it has none when the pipeline was given no models.
template <typename Run>
decltype(auto) run_step(const Processor& processor, bool has_model_dir, Run&& run) {
  // decltype(auto) returns the step's result exactly as the lambda gives it; only the exception
  // path adds anything.
  try {
    return std::forward<Run>(run)();
  } catch (ProcessorNotImplementedError& error) {
    // Only without a model directory is the missing model explained; with one, the processor's own
    // message stands alone.
    if (!has_model_dir)
      error.add_note("the pipeline was built without a model directory (model_dir), so its "
                     "processors have no models to run");
    error.add_note("in the pipeline's processor '" + processor.name() + "'");
    // A bare rethrow keeps the ProcessorNotImplementedError type, with its notes, for callers that
    // catch it by type.
    throw;
  } catch (...) {
    rethrow_with_note("in the pipeline's processor '" + processor.name() + "'");
  }
}

}  // namespace

Pipeline Pipeline::from_package_name(const ProcessorFactory& factory, std::string lang,
                                     std::vector<std::string> processors, std::string package,
                                     std::optional<std::filesystem::path> model_dir,
                                     std::string resources_version, bool verify_model_checksums,
                                     std::vector<std::string> langid_lang_subset) {
  return Pipeline(factory, std::move(lang), std::move(processors), std::move(package), {}, false,
                  std::move(model_dir), std::move(resources_version), verify_model_checksums,
                  std::move(langid_lang_subset));
}

Pipeline Pipeline::from_package_mapping(const ProcessorFactory& factory, std::string lang,
                                        std::vector<std::string> processors,
                                        std::map<std::string, std::string> packages,
                                        std::optional<std::filesystem::path> model_dir,
                                        std::string resources_version,
                                        bool verify_model_checksums,
                                        std::vector<std::string> langid_lang_subset) {
  return Pipeline(factory, std::move(lang), std::move(processors), "default",
                  std::move(packages), true, std::move(model_dir), std::move(resources_version),
                  verify_model_checksums, std::move(langid_lang_subset));
}

Pipeline::Pipeline(const ProcessorFactory& factory, std::string lang,
                   std::vector<std::string> processors, std::string package,
                   std::map<std::string, std::string> packages, bool package_is_mapping,
                   std::optional<std::filesystem::path> model_dir, std::string resources_version,
                   bool verify_model_checksums, std::vector<std::string> langid_lang_subset)
    : lang_(std::move(lang)),
      package_(std::move(package)),
      packages_(std::move(packages)),
      package_is_mapping_(package_is_mapping),
      model_dir_(std::move(model_dir)),
      resources_version_(std::move(resources_version)) {
  // Configuration is checked before any processor is made, so a bad argument never starts a model
  // load.
  check_configuration(processors);
  processors_.reserve(processors.size());
  for (std::size_t i = 0; i < processors.size(); ++i) {
    try {
      processors_.push_back(
          create_processor(factory, processors[i], verify_model_checksums, langid_lang_subset));
    } catch (PackageChoiceError& error) {
      // The hint gets the whole name list and the failing index, so packages_that_load can also
      // look at the processors after it.
      error.add_note(package_choice_hint(processors[i],
                                         packages_that_load(processors, i, error.listed())));
      throw;
    }
  }
  // Requirements are read from the made processors, not from the table, so a processor that sets
  // its own requirements is checked against those.
  check_requirements(processors_);
}

void Pipeline::check_configuration(const std::vector<std::string>& names) const {
  if (lang_.empty()) throw std::invalid_argument("a pipeline language is required");
  if (package_.empty()) throw std::invalid_argument("a pipeline package cannot be empty");
  if (resources_version_.empty()) {
    throw std::invalid_argument("a pipeline resources version cannot be empty");
  }
  std::unordered_set<std::string_view> seen;
  for (const auto& name : names) {
    if (!seen.insert(name).second) {
      throw std::invalid_argument("a processor may only appear once in a pipeline: '" + name +
                                  "'");
    }
  }
  // std::map walks its keys in byte order.
  for (const auto& [processor, package] : packages_) {
    // For a mapping {ner: x} with only tokenize requested, ner is not in `seen` and construction
    // stops here.
    if (!seen.contains(processor)) {
      throw std::invalid_argument("package was specified for unrequested processor: '" +
                                  processor + "'");
    }
    if (package.empty()) {
      throw std::invalid_argument("package for processor '" + processor + "' cannot be empty");
    }
  }
}

const std::string& Pipeline::package_asked_for(const std::string& processor) const {
  const auto entry = packages_.find(processor);
  // Returns a reference into packages_ or package_. With mapping {pos: combined} and package_
  // "default", pos gets combined and tokenize gets default.
  return entry != packages_.end() ? entry->second : package_;
}

AskedPackages Pipeline::packages_that_load(const std::vector<std::string>& names,
                                           std::size_t failed,
                                           const std::vector<std::string>& listed) const {
  AskedPackages asked;
  for (const std::string& name : names) asked.emplace_back(name, package_asked_for(name));
  const auto choose = [&asked](std::size_t i, const std::vector<std::string>& listed_for_i) {
    // choosable_package decides from the index entries whether one package can be picked; only
    // then is the entry replaced.
    const std::optional<std::string> chosen = choosable_package(listed_for_i);
    if (chosen) asked[i].second = *chosen;
    return chosen.has_value();
  };
  // When the failing processor itself has no choosable package, the result is empty and no
  // alternative packages reach the hint.
  if (!choose(failed, listed)) return {};
  // The processors after it have not been looked up yet; those whose package would fail the
  // same way are chosen for too, so that the call offered gets past them. A failure of another
  // kind is left for the call to report.
  for (std::size_t i = failed + 1; i < names.size() && is_processor_name(names[i]); ++i) {
    try {
      // Only whether this throws matters; the resolved path is dropped. The package tried is the
      // asked one, since later entries have not been replaced yet.
      resolve_bundle_path(*model_dir_, resources_version_, lang_, names[i], asked[i].second);
    } catch (const PackageChoiceError& later) {
      choose(i, later.listed());
    } catch (const std::exception&) {
    }
  }
  return asked;
}

std::shared_ptr<Processor> Pipeline::create_processor(
    const ProcessorFactory& factory, const std::string& name, bool verify_model_checksums,
    const std::vector<std::string>& langid_lang_subset) const {
  // With or without a model directory, an unknown name fails here, after the processors
  // before it were made, and before the model index is consulted.
  if (!is_processor_name(name)) throw unknown_processor(name);
  // Without a model directory the package is never consulted and the factory gets only the name.
  if (!model_dir_) return factory.make_unloaded(name);
  const std::string& package = package_asked_for(name);
  // Errors from resolving or loading gain a note naming the processor and its package; the second
  // lambda builds that note's text.
  return with_error_note(
      [&] {
        auto bundle_path =
            resolve_bundle_path(*model_dir_, resources_version_, lang_, name, package);
        return factory.make_loaded(name, std::move(bundle_path), verify_model_checksums,
                                   langid_lang_subset);
      },
      [&] {
        return "for the pipeline's processor '" + name + "' (package " + quoted_input(package) +
               ")";
      });
}

// Each processor's provides enter `provided` only after its own check, so a processor cannot
// satisfy itself. For tokenize then depparse, depparse requires tokenize, pos and lemma while only
// tokenize is provided, so the error ends "missing requirements: pos, lemma".
void Pipeline::check_requirements(const std::vector<std::shared_ptr<Processor>>& processors) {
  std::set<std::string> provided;
  for (const auto& processor : processors) {
    std::vector<std::string_view> missing;
    for (const auto& required : processor->requirements()) {
      if (!provided.contains(required)) missing.push_back(required);
    }
    if (!missing.empty()) {
      std::string message = "processor '" + processor->name() + "' is missing requirements: ";
      for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) message += ", ";
        message += missing[i];
      }
      throw ProcessorRequirementsError(message);
    }
    provided.insert(processor->provides().begin(), processor->provides().end());
  }
}

Document Pipeline::process(std::string text) const {
  return process(Document(std::move(text)));
}

// The document is moved into each processor and replaced by what it returns, so each processor
// sees the previous one's output.
Document Pipeline::process(Document document) const {
  for (const auto& processor : processors_) {
    interruption_point();
    document = run_step(*processor, model_dir_.has_value(),
                        [&] { return processor->process(std::move(document)); });
  }
  return document;
}

std::vector<Document> Pipeline::bulk_process(std::vector<std::string> texts) const {
  std::vector<Document> documents;
  documents.reserve(texts.size());
  for (auto& text : texts) documents.emplace_back(std::move(text));
  return bulk_process(std::move(documents));
}

std::vector<Document> Pipeline::bulk_process(std::vector<Document> documents) const {
  for (const auto& processor : processors_) {
    interruption_point();
    documents = run_step(*processor, model_dir_.has_value(),
                         [&] { return processor->bulk_process(std::move(documents)); });
  }
  return documents;
}

}  // namespace corvane
