#pragma once

// The configured chain of processors for one language. Construction validates the
// configuration, creates the processors in the order requested through the factory it is
// handed (loaded through the model index when a model directory is given, unloaded otherwise)
// and checks that every processor's requirements are met by the processors before it;
// processors are never reordered. A constructed pipeline never changes and keeps no factory.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/package_choice_hint.h"
#include "core/processor.h"
#include "core/processor_factory.h"

namespace corvane {

class Pipeline {
 public:
  // Every processor uses `package`.
  static Pipeline from_package_name(const ProcessorFactory& factory, std::string lang,
                                    std::vector<std::string> processors, std::string package,
                                    std::optional<std::filesystem::path> model_dir,
                                    std::string resources_version, bool verify_model_checksums,
                                    std::vector<std::string> langid_lang_subset);
  // `packages` names the package of some processors; the others use "default".
  static Pipeline from_package_mapping(const ProcessorFactory& factory, std::string lang,
                                       std::vector<std::string> processors,
                                       std::map<std::string, std::string> packages,
                                       std::optional<std::filesystem::path> model_dir,
                                       std::string resources_version,
                                       bool verify_model_checksums,
                                       std::vector<std::string> langid_lang_subset);

  // Checks, in order: the language, the package and the resources version are not empty
  // (std::invalid_argument); no processor is named twice; every `packages` entry, in key
  // order, names a requested processor and a non-empty package. Then creates the processors
  // with `factory` (an unknown name fails at its position, std::invalid_argument "unknown
  // processor: '<name>'") and checks their requirements (ProcessorRequirementsError). Loading
  // errors propagate unchanged.
  Pipeline(const ProcessorFactory& factory, std::string lang, std::vector<std::string> processors,
           std::string package,
           std::map<std::string, std::string> packages, bool package_is_mapping,
           std::optional<std::filesystem::path> model_dir, std::string resources_version,
           bool verify_model_checksums, std::vector<std::string> langid_lang_subset);

  // Throws ProcessorRequirementsError for the first processor, in order, that requires a
  // processor not provided before it.
  static void check_requirements(const std::vector<std::shared_ptr<Processor>>& processors);

  // Runs a new document made from the text (invalid UTF-8 throws std::invalid_argument before
  // any processor runs) through every processor in order.
  Document process(std::string text) const;
  Document process(Document document) const;
  // Each processor sees the whole list before the next one does. Every text is checked before
  // any processor runs. A call may be interrupted before each processor and wherever the
  // processors allow it (interruption_point); documents then keep what was written before.
  std::vector<Document> bulk_process(std::vector<std::string> texts) const;
  std::vector<Document> bulk_process(std::vector<Document> documents) const;

  const std::string& lang() const { return lang_; }
  // "default" for a pipeline built from a mapping.
  const std::string& package() const { return package_; }
  // Empty for a pipeline built from one package name.
  const std::map<std::string, std::string>& packages() const { return packages_; }
  bool package_is_mapping() const { return package_is_mapping_; }
  // As given, not made absolute.
  const std::optional<std::filesystem::path>& model_dir() const { return model_dir_; }
  const std::string& resources_version() const { return resources_version_; }
  // In run order.
  const std::vector<std::shared_ptr<Processor>>& processors() const { return processors_; }

 private:
  void check_configuration(const std::vector<std::string>& names) const;
  // The package asked for `processor`: its entry in the mapping, or the one package name.
  const std::string& package_asked_for(const std::string& processor) const;
  // For the notes of a package that picked no bundle: the packages of `names` that pick one for
  // `names[failed]`, whose index entries are `listed`, and for the processors after it; the
  // others keep what was asked for them. Empty when no name picks one for `names[failed]`.
  AskedPackages packages_that_load(const std::vector<std::string>& names, std::size_t failed,
                                   const std::vector<std::string>& listed) const;
  std::shared_ptr<Processor> create_processor(
      const ProcessorFactory& factory, const std::string& name, bool verify_model_checksums,
      const std::vector<std::string>& langid_lang_subset) const;

  std::string lang_;
  std::string package_;
  std::map<std::string, std::string> packages_;
  bool package_is_mapping_;
  std::optional<std::filesystem::path> model_dir_;
  std::string resources_version_;
  std::vector<std::shared_ptr<Processor>> processors_;
};

}  // namespace corvane
