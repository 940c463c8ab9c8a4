// The fake plans described in fake_plans.h: definitions of the plan classes' members for the
// core test binary.
#include "fake_plans.h"

#include <cctype>
#include <memory>
#include <utility>

#include "core/errors.h"
#include "core/json.h"
#include "core/model_bundle.h"
#include "models/analysis/constituency_plan.h"
#include "models/analysis/coref_plan.h"
#include "models/analysis/ner_plan.h"
#include "models/analysis/sentiment_plan.h"
#include "models/syntax/depparse_plan.h"
#include "models/syntax/pos_plan.h"
#include "models/text/langid_plan.h"
#include "models/text/lemma_plan.h"
#include "models/text/morphseg_plan.h"
#include "models/text/mwt_plan.h"
#include "models/text/tokenizer_plan.h"

namespace corvane {
namespace testing {

// A function-local static, so the record exists before the first plan loads and is shared by every
// plan in the binary.
std::vector<std::string>& plan_calls() {
  static std::vector<std::string> calls;
  return calls;
}

// Shared switches that make particular fakes misbehave; every fake reads them at the moment it
// answers.
FakePlanFaults& fake_plan_faults() {
  static FakePlanFaults faults;
  return faults;
}

// Clears the call record and restores every fault to its default of off.
void reset_fake_plans() {
  plan_calls().clear();
  fake_plan_faults() = FakePlanFaults{};
}

}  // namespace testing

namespace {

using testing::plan_calls;

// Joins with "|" and no trailing separator: {"a", "b"} gives "a|b", and an empty list gives "".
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

// Appends "kind.operation(argument)", for example "mwt.expand(cats)".
void record(const std::string& kind, const std::string& operation, const std::string& argument) {
  plan_calls().push_back(kind + "." + operation + "(" + argument + ")");
}

// Splits only on the space character, not on tabs or newlines, and drops empty pieces: "a  b "
// gives {"a", "b"}.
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

// What every fake holds: its opened bundle and the parsed assets.
struct FakeModel {
  // Opens the bundle first, because the kind check and the assets both come from it.
  FakeModel(const std::filesystem::path& path, bool verify_checksums, const std::string& kind)
      : kind(kind), bundle(std::make_shared<ModelBundle>(path, verify_checksums)) {
    // A bundle made for another processor is refused before anything is recorded, so a failed load
    // leaves no load entry.
    if (bundle->processor() != kind) {
      throw ModelBundleError("expected a " + kind + " bundle, got '" + bundle->processor() +
                               "'");
    }
    // Assets are parsed once here and reused by every flag and contract lookup afterwards.
    assets = json::parse_json(bundle->assets());
    // Only the bundle's directory name is recorded, so the record does not depend on where the
    // test models live.
    record(kind, "load", path.filename().string());
  }

  // True only when config holds the key with a true value; an absent key counts as false.
  bool config_flag(std::string_view key) const {
    const auto* value = json::find_member(json::find_member(&assets, "config"), key);
    return value != nullptr && json::as_bool(value, key);
  }

  // Records a document operation and fails it when the text asks for it.
  template <class Error>
  void run(const std::string& operation, const std::vector<std::string>& texts) const {
    // The call is recorded before the failure check, so a call that fails still shows in the
    // record.
    record(kind, operation, joined(texts));
    for (const auto& text : texts) {
      // Fails if any text in the batch contains "fail:<kind>", so one such document fails the
      // whole batch.
      if (text.find("fail:" + kind) != std::string::npos) throw Error(kind + " failed on request");
    }
  }

  // The processor kind both checked against the bundle and used in record entries and failure
  // markers.
  std::string kind;
  // Shared so that bundle() can hand out a reference that stays valid while the plan lives.
  std::shared_ptr<ModelBundle> bundle;
  json::JsonValue assets;
};

// Runs `one` on each document in turn, as the plans that take documents one at a time do.
template <class One>
std::vector<Document> each(std::vector<Document> documents, One one) {
  // Each document is moved into `one` and replaced by what it returns, so the output keeps the
  // input order and length.
  for (auto& document : documents) document = one(std::move(document));
  return documents;
}

// The annotation for plans whose fakes add nothing to a document.
Document unchanged(Document document) { return document; }

// The language is the first word: "fr bonjour" gives "fr", a text of only spaces gives "und", and
// an empty text throws.
std::string fake_language(const std::string& text) {
  if (text.empty()) throw LangIDModelError("language identification requires non-empty text");
  const auto words = split_words(text);
  return words.empty() ? "und" : words.front();
}

}  // namespace

// Defines a plan's hidden Impl as a FakeModel and its constructor, destructor and bundle(). The
// destructor is defined here, where Impl is complete, as the unique_ptr member needs.
#define CORVANE_FAKE_PLAN(Plan, kind)                                                         \
  struct Plan::Impl : FakeModel {                                                             \
    using FakeModel::FakeModel;                                                               \
  };                                                                                          \
  Plan::Plan(std::filesystem::path path, bool verify_checksums)                               \
      : impl_(std::make_unique<Impl>(path, verify_checksums, kind)) {}                        \
  Plan::~Plan() = default;                                                                    \
  const ModelBundle& Plan::bundle() const { return *impl_->bundle; }

CORVANE_FAKE_PLAN(LangIDPlan, "langid")
CORVANE_FAKE_PLAN(TokenizerPlan, "tokenize")
CORVANE_FAKE_PLAN(MWTPlan, "mwt")
CORVANE_FAKE_PLAN(LemmaPlan, "lemma")
CORVANE_FAKE_PLAN(MorphSegPlan, "morphseg")
CORVANE_FAKE_PLAN(POSPlan, "pos")
CORVANE_FAKE_PLAN(DepparsePlan, "depparse")
CORVANE_FAKE_PLAN(NERPlan, "ner")
CORVANE_FAKE_PLAN(SentimentPlan, "sentiment")
CORVANE_FAKE_PLAN(ConstituencyPlan, "constituency")
CORVANE_FAKE_PLAN(CorefPlan, "coref")

#undef CORVANE_FAKE_PLAN

// Language identification.

std::string LangIDPlan::identify(const std::string& text,
                                 const std::vector<std::string>& lang_subset) const {
  // The language subset is recorded but does not affect the answer.
  record("langid", "identify", text + " in [" + joined(lang_subset) + "]");
  return fake_language(text);
}

std::vector<std::string> LangIDPlan::identify_many(
    const std::vector<std::string>& texts, const std::vector<std::string>& lang_subset) const {
  record("langid", "identify_many", joined(texts) + " in [" + joined(lang_subset) + "]");
  std::vector<std::string> codes;
  for (const auto& text : texts) codes.push_back(fake_language(text));
  // With the fault on and at least one text, the last answer is dropped so callers see a list
  // shorter than their input.
  if (testing::fake_plan_faults().langid_answers_one_short && !codes.empty()) codes.pop_back();
  return codes;
}

// Tokenization.

namespace {

// Builds a fresh document over the same text: one sentence whose tokens each hold one word of the
// same id.
Document fake_tokenize(const Document& document, const std::string& language) {
  SentenceSpec sentence;
  std::int32_t id = 0;
  for (auto& text : split_words(document.text())) {
    TokenSpec token;
    // Ids start at 1: "a b" gives token 1 "a" and token 2 "b".
    token.id_start = token.id_end = ++id;
    token.text = text;
    WordSpec word;
    word.id = id;
    word.text = std::move(text);
    token.words.push_back(std::move(word));
    sentence.tokens.push_back(std::move(token));
  }
  std::vector<SentenceSpec> sentences;
  // A text with no words yields a document with no sentences rather than an empty sentence.
  if (!sentence.tokens.empty()) sentences.push_back(std::move(sentence));
  Document tokenized(document.text(), sentences);
  // The language comes from the caller, which passes the bundle's language, not from the input
  // document.
  tokenized.set_lang(language);
  return tokenized;
}

}  // namespace

// One label per byte of the text, all 0 except the last, which is 2; an empty text gives no
// labels.
std::vector<int> TokenizerPlan::predict_labels(const std::string& text) const {
  record("tokenize", "predict_labels", text);
  std::vector<int> labels(text.size(), 0);
  if (!labels.empty()) labels.back() = 2;
  return labels;
}

// The failure check runs before tokenizing, so a failing text produces no document.
Document TokenizerPlan::process(const Document& document) const {
  impl_->run<TokenizerModelError>("process", {document.text()});
  return fake_tokenize(document, bundle().language());
}

// The whole batch is recorded as one call, and a failure marker in any text stops the batch before
// any document is built.
std::vector<Document> TokenizerPlan::process_many(const std::vector<Document>& documents) const {
  impl_->run<TokenizerModelError>("process_many", texts_of(documents));
  std::vector<Document> tokenized;
  for (const auto& document : documents) {
    tokenized.push_back(fake_tokenize(document, bundle().language()));
  }
  return tokenized;
}

// Multi-word tokens: one document at a time.

std::string MWTPlan::expand(const std::string& token) const {
  // Every token expands to itself.
  record("mwt", "expand", token);
  return token;
}

// Records and may fail, but returns the document unchanged.
Document MWTPlan::process(Document document) const {
  impl_->run<MWTModelError>("process", {document.text()});
  return document;
}

// Lemmas.

namespace {

// Lower-cases byte by byte through unsigned char, so only ASCII letters change and bytes above 127
// are passed to tolower as valid values.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Gives every word returned by iter_words its lower-cased text as its lemma.
Document fake_lemmatize(Document document) {
  for (auto word : document.iter_words()) word.set_lemma(lower(word.text()));
  return document;
}

}  // namespace

// Whether the lemma bundle's config turns on the "pos" flag.
bool LemmaPlan::uses_pos() const { return impl_->config_flag("pos"); }

std::string LemmaPlan::lemmatize(const std::string& word,
                                 const std::optional<std::string>& pos) const {
  // A missing tag is recorded as "None"; the tag never changes the lemma.
  record("lemma", "lemmatize", word + "/" + pos.value_or("None"));
  return lower(word);
}

// Morphological segmentation.

std::vector<std::string> MorphSegPlan::segment(const std::string& word) const {
  record("morphseg", "segment", word);
  // Each word is one morpheme, itself.
  return {word};
}

std::vector<std::vector<std::string>> MorphSegPlan::segment_many(
    const std::vector<std::string>& words) const {
  record("morphseg", "segment_many", joined(words));
  std::vector<std::vector<std::string>> morphemes;
  // One single-morpheme list per word, in input order.
  for (const auto& word : words) morphemes.push_back({word});
  return morphemes;
}

// Tagging and parsing.

namespace {

// Gives every word returned by iter_words the UPOS "X".
Document fake_tag(Document document) {
  for (auto word : document.iter_words()) word.set_upos("X");
  return document;
}

// Checks every word before returning, so a document tagged by the fake POS plan passes and is
// returned unchanged.
Document fake_parse(Document document) {
  for (auto word : document.iter_words()) {
    // A word passes with either a UPOS or an XPOS.
    if (!word.upos() && !word.xpos()) throw DepparseModelError("POS must run before depparse");
  }
  return document;
}

}  // namespace

// Entities: one document at a time.

std::vector<std::string> NERPlan::tag(const std::vector<std::string>& tokens) const {
  record("ner", "tag", joined(tokens));
  // Every token is tagged "O", one tag per token.
  return std::vector<std::string>(tokens.size(), "O");
}

// Sentiment.

std::int64_t SentimentPlan::classify(const std::vector<std::string>& tokens) const {
  record("sentiment", "classify", joined(tokens));
  // The class is the number of tokens, so three tokens give class 3.
  return static_cast<std::int64_t>(tokens.size());
}

std::vector<std::int64_t> SentimentPlan::classify_many(
    const std::vector<std::vector<std::string>>& sentences, std::uint64_t batch_size) const {
  // Records only the sentence count and the batch size; the batch size does not affect the answer.
  record("sentiment", "classify_many", std::to_string(sentences.size()) + " sentences, batch " +
                                           std::to_string(batch_size));
  std::vector<std::int64_t> classes;
  // One class per sentence, each the sentence's token count.
  for (const auto& tokens : sentences) classes.push_back(static_cast<std::int64_t>(tokens.size()));
  return classes;
}

// Constituency.

// Read where the real model keeps it, so that the test model directory's real bundle serves.
bool ConstituencyPlan::uses_xpos() const {
  // Reads assets.runtime_contract.tag_source; this plan has no config flag for it.
  const auto* contract = json::find_member(&impl_->assets, "runtime_contract");
  const auto* source = json::find_member(contract, "tag_source");
  // True only when tag_source is present and equals "xpos".
  return source != nullptr && json::as_string(source, "tag_source") == "xpos";
}

ConstituencyTree ConstituencyPlan::parse(const std::vector<std::string>& words,
                                         const std::vector<std::string>& tags) const {
  // Tags are recorded but not used to build the tree.
  record("constituency", "parse", joined(words) + " / " + joined(tags));
  std::vector<ConstituencyTree> leaves;
  // The tree is a "ROOT" node with one leaf per word, in word order.
  for (const auto& word : words) leaves.emplace_back(word);
  return ConstituencyTree("ROOT", leaves);
}

std::vector<ConstituencyTree> ConstituencyPlan::parse_many(
    const std::vector<std::vector<std::string>>& sentences,
    const std::vector<std::vector<std::string>>& tags) const {
  std::vector<ConstituencyTree> trees;
  // Goes through parse for each sentence, so the record shows one constituency.parse entry per
  // sentence and no parse_many entry; tags needs at least as many entries as sentences.
  for (std::size_t i = 0; i < sentences.size(); ++i) trees.push_back(parse(sentences[i], tags[i]));
  return trees;
}

// Coreference.

bool CorefPlan::predicts_singletons() const { return impl_->config_flag("singletons"); }

// Whether the coref bundle's config turns on "use_zeros".
bool CorefPlan::predicts_zero_anaphora() const { return impl_->config_flag("use_zeros"); }

// The second and third arguments are accepted but not read.
CorefPrediction CorefPlan::resolve(const std::vector<std::string>& words,
                                   const std::vector<std::uint64_t>&,
                                   std::vector<std::string>) const {
  // Records the words and always returns an empty prediction.
  record("coref", "resolve", joined(words));
  return {};
}

// The document operations of the plans that take whole lists: each records the call, fails on
// request and annotates every document with `annotate`.
#define CORVANE_FAKE_DOCUMENT_OPERATIONS(Plan, Error, annotate)                             \
  Document Plan::process(Document document) const {                                         \
    impl_->run<Error>("process", {document.text()});                                        \
    return annotate(std::move(document));                                                   \
  }                                                                                         \
  std::vector<Document> Plan::process_many(std::vector<Document> documents) const {         \
    impl_->run<Error>("process_many", texts_of(documents));                                 \
    return each(std::move(documents), annotate);                                            \
  }

// Each line defines process and process_many for one plan, pairing its error type with the
// annotation it applies.
CORVANE_FAKE_DOCUMENT_OPERATIONS(LemmaPlan, LemmaModelError, fake_lemmatize)
CORVANE_FAKE_DOCUMENT_OPERATIONS(MorphSegPlan, MorphSegModelError, unchanged)
CORVANE_FAKE_DOCUMENT_OPERATIONS(POSPlan, POSModelError, fake_tag)
CORVANE_FAKE_DOCUMENT_OPERATIONS(DepparsePlan, DepparseModelError, fake_parse)
CORVANE_FAKE_DOCUMENT_OPERATIONS(NERPlan, NERModelError, unchanged)
CORVANE_FAKE_DOCUMENT_OPERATIONS(SentimentPlan, SentimentModelError, unchanged)
CORVANE_FAKE_DOCUMENT_OPERATIONS(ConstituencyPlan, ConstituencyModelError, unchanged)
CORVANE_FAKE_DOCUMENT_OPERATIONS(CorefPlan, CorefModelError, unchanged)

#undef CORVANE_FAKE_DOCUMENT_OPERATIONS

}  // namespace corvane
