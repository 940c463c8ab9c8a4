#pragma once

// The base of every processor: its row of the processor table and the virtual operations
// through which a pipeline drives it. The base runs nothing: `process` reports that native inference is not
// implemented, and `bulk_process` calls `process` on each document in turn.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/processor_table.h"

namespace corvane {

class Processor {
 public:
  virtual ~Processor() = default;

  // True when the processor can run native inference (it holds a loaded model).
  virtual bool implemented() const;
  // Annotates one document and returns the resulting document. The base throws
  // ProcessorNotImplementedError naming the processor.
  virtual Document process(Document document) const;
  // The same for a list, in order. The base moves each document through `process` and puts
  // the result back into its slot; an error ends the loop and propagates. The call may be
  // interrupted before each document (interruption_point), like an error at that document.
  virtual std::vector<Document> bulk_process(std::vector<Document> documents) const;
  // The absolute root directory of the bundle the processor's model was loaded from, or no
  // value when it has no model.
  virtual std::optional<std::filesystem::path> bundle_path() const;

  const std::string& name() const { return name_; }
  const std::vector<std::string>& requirements() const { return requirements_; }
  const std::vector<std::string>& provides() const { return provides_; }
  const std::string& module() const { return module_; }

 protected:
  explicit Processor(ProcessorSpec spec);
  Processor(const Processor&) = default;
  Processor(Processor&&) = default;
  Processor& operator=(const Processor&) = default;
  Processor& operator=(Processor&&) = default;

  // For the lemmatizer, whose requirements depend on its loaded model.
  void set_requirements(std::vector<std::string> requirements) {
    requirements_ = std::move(requirements);
  }

 private:
  std::string name_;
  std::vector<std::string> requirements_;
  std::vector<std::string> provides_;
  std::string module_;
};

}  // namespace corvane
