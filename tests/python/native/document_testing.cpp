// Test entry points that change a document the way the model processors do (a rebuild in place,
// empty words added and removed again), and a processor that takes a while, so that the bindings
// can be tested without models. They work on the public module's own classes, which must be
// imported first.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include <nanobind/stl/string.h>

#include "core/document.h"
#include "core/processor.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

// Sleeps for a fixed time in process, as a model would compute, and returns the document.
class SlowProcessor : public Processor {
 public:
  explicit SlowProcessor(double seconds)
      : Processor(ProcessorSpec("slow", {}, "ud")), seconds_(seconds) {}
  bool implemented() const override { return true; }
  Document process(Document document) const override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds_));
    return document;
  }

 private:
  double seconds_;
};

// Replaces every sentence of the document with one sentence of one word "a", in place, as
// multi-word-token expansion rebuilds a document under the handles that Python holds.
void rebuild_with_one_word(const Document& document) {
  WordSpec word;
  word.id = 1;
  word.text = "a";
  TokenSpec token;
  token.id_start = token.id_end = 1;
  token.text = "a";
  token.words.push_back(word);
  SentenceSpec sentence;
  sentence.tokens.push_back(std::move(token));
  document.storage()->replace_sentences({sentence});
}

void add_empty_word(const Document& document, std::uint32_t sentence, std::int32_t id,
                    std::int32_t empty_index, const std::string& text) {
  WordSpec word;
  word.id = id;
  word.empty_index = empty_index;
  word.text = text;
  document.storage()->add_empty_word(sentence, std::move(word));
}

}  // namespace

void init_document_testing(nb::module_& m) {
  nb::module_::import_("_corvane");
  m.def("rebuild_with_one_word", &rebuild_with_one_word);
  m.def("add_empty_word", &add_empty_word);
  m.def("remove_added_empty_words",
        [](const Document& document) { document.storage()->remove_added_empty_words(); });
  nb::class_<SlowProcessor, Processor>(m, "SlowProcessor").def(nb::init<double>());
}

}  // namespace corvane::testing
