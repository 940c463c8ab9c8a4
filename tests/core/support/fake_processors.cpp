// The fake processors described in fake_processors.h.
#include "fake_processors.h"

#include <cctype>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/errors.h"
#include "core/json.h"
#include "core/processor_table.h"

namespace corvane::testing {

// A function-local static shared by every fake processor in the binary, kept apart from the plan
// record.
std::vector<std::string>& processor_calls() {
  static std::vector<std::string> calls;
  return calls;
}

namespace {

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "|" : "") + texts[i];
  return out;
}

std::vector<std::string> texts_of(const std::vector<Document>& documents) {
  std::vector<std::string> texts;
  for (const auto& document : documents) texts.push_back(document.text());
  return texts;
}

void record(const std::string& kind, const std::string& operation, const std::string& argument) {
  processor_calls().push_back(kind + "." + operation + "(" + argument + ")");
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Parses the bundle's assets on each call; true only when config holds the key with a true value.
bool config_flag(const ModelBundle& bundle, std::string_view key) {
  const auto assets = json::parse_json(bundle.assets());
  const auto* value = json::find_member(json::find_member(&assets, "config"), key);
  return value != nullptr && json::as_bool(value, key);
}

Document tokenized(const Document& document, const std::string& language) {
  SentenceSpec sentence;
  std::int32_t id = 0;
  for (auto& text : split_words(document.text())) {
    TokenSpec token;
    token.id_start = token.id_end = ++id;
    token.text = text;
    WordSpec word;
    word.id = id;
    word.text = std::move(text);
    token.words.push_back(std::move(word));
    sentence.tokens.push_back(std::move(token));
  }
  std::vector<SentenceSpec> sentences;
  if (!sentence.tokens.empty()) sentences.push_back(std::move(sentence));
  Document result(document.text(), sentences);
  result.set_lang(language);
  return result;
}

}  // namespace

// A processor with no bundle, which passes process and bulk_process on to the Processor base.
FakeProcessor::FakeProcessor(const std::string& kind) : Processor(builtin_processor_spec(kind)) {}

FakeProcessor::FakeProcessor(const std::string& kind, const std::filesystem::path& bundle_path,
                             bool verify_checksums, std::vector<std::string> lang_subset)
    : Processor(builtin_processor_spec(kind)),
      bundle_(std::make_shared<ModelBundle>(bundle_path, verify_checksums)),
      lang_subset_(std::move(lang_subset)) {
  // A bundle for another processor is refused before the load is recorded.
  if (bundle_->processor() != kind) {
    throw ModelBundleError("expected a " + kind + " bundle, got '" + bundle_->processor() + "'");
  }
  record(kind, "load", bundle_path.filename().string());
  // A lemma bundle whose config sets "pos" makes this processor require pos as well as tokenize.
  if (kind == "lemma" && config_flag(*bundle_, "pos")) set_requirements({"tokenize", "pos"});
}

// Empty for a processor built without a bundle.
std::optional<std::filesystem::path> FakeProcessor::bundle_path() const {
  if (!bundle_) return std::nullopt;
  return bundle_->path();
}

void FakeProcessor::run(const std::string& operation,
                        const std::vector<std::string>& texts) const {
  // The call is recorded before the failure check, so failing calls still appear in the record.
  record(name(), operation, joined(texts));
  for (const auto& text : texts) {
    if (text.find("fail:" + name()) != std::string::npos) {
      // Fails if any text contains "fail:<name>"; one such document fails the whole batch.
      throw FakeProcessorFailure(name() + " failed on request");
    }
  }
}

// Chooses the annotation by processor name; names other than langid, tokenize, pos and lemma
// return the document unchanged.
Document FakeProcessor::annotate(Document document) const {
  if (name() == "langid") {
    const auto words = split_words(document.text());
    document.set_lang(words.empty() ? "und" : words.front());
  } else if (name() == "tokenize") {
    // Replaces the document with a freshly tokenized one; callers reach here only when a bundle is
    // present, so bundle_ is set.
    return tokenized(document, bundle_->language());
  } else if (name() == "pos") {
    for (auto word : document.iter_words()) word.set_upos("X");
  } else if (name() == "lemma") {
    for (auto word : document.iter_words()) word.set_lemma(lower(word.text()));
  }
  return document;
}

Document FakeProcessor::process(Document document) const {
  // Without a bundle the base Processor handles the document and nothing is recorded here.
  if (!bundle_) return Processor::process(std::move(document));
  run("process", {document.text()});
  return annotate(std::move(document));
}

std::vector<Document> FakeProcessor::bulk_process(std::vector<Document> documents) const {
  // mwt always uses the base bulk_process, even with a bundle, so no mwt.bulk_process entry
  // appears in the record.
  if (!bundle_ || name() == "mwt") return Processor::bulk_process(std::move(documents));
  // The whole batch is recorded as one call and fails as a whole before any document is annotated.
  run("bulk_process", texts_of(documents));
  for (auto& document : documents) document = annotate(std::move(document));
  return documents;
}

// The first function makes a processor without a bundle; the second opens the given bundle and
// keeps the language subset.
ProcessorFactory fake_processor_factory() {
  return {
      [](const std::string& name) { return std::make_shared<FakeProcessor>(name); },
      [](const std::string& name, std::filesystem::path bundle_path, bool verify_checksums,
         std::vector<std::string> lang_subset) {
        return std::make_shared<FakeProcessor>(name, bundle_path, verify_checksums,
                                               std::move(lang_subset));
      },
  };
}

}  // namespace corvane::testing
