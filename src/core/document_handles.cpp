/*
 * Handles that read and write one row of a DocumentStorage's columns through a shared storage
 * pointer and an index. Every accessor first calls its kind's checked(), which tests the pointer
 * and the index against that kind's row count, and then reads the field through cell() with the
 * same invalid-view message, so a column shorter than the count still fails instead of being read
 * past. String fields are PoolIds: they are resolved through the storage's pool on reads and
 * interned on writes. Runs of tokens, words and spans come from prefix columns or from start and
 * end columns, and are handed out as sequences over the same storage. A Word with index kNoIndex
 * is a sentence's ROOT: its readers return fixed or absent values before any column is touched,
 * and its setters go through writable(), which throws.
 */
#include "core/document_handles.h"

#include <algorithm>
#include <stdexcept>

#include "core/column_cell.h"
#include "core/document.h"

namespace corvane {

using detail::cell;
using detail::kInvalidSentenceView;
using detail::kInvalidSpanView;
using detail::kInvalidTokenView;
using detail::kInvalidWordView;

namespace {

// A present value becomes 0 or 1, and an absent one becomes kAbsentBool (255); optional_bool reads
// 255 back as absent because its high bit is set.
std::uint8_t stored_bool(std::optional<bool> value) {
  return value ? static_cast<std::uint8_t>(*value) : kAbsentBool;
}

using StringColumn = std::vector<PoolId> DocumentStorage::*;

// Reads and writes of one string column at one index, checked against that column.
std::optional<std::string> optional_at(const DocumentStorage& s, StringColumn column,
                                       std::uint32_t index, const char* invalid) {
  // The pool turns an absent id into nullopt; Sentence::text relies on this when it maps nullopt
  // to "".
  return s.pool.get(cell(s.*column, index, invalid));
}

const std::string& required_at(const DocumentStorage& s, StringColumn column, std::uint32_t index,
                               const char* invalid) {
  // The result refers to the pool's copy; callers that return std::string copy it on return.
  return s.pool.at(cell(s.*column, index, invalid));
}

// The slot is found before the value is interned, so a stale handle adds nothing to the pool.
void store_optional(DocumentStorage& s, StringColumn column, std::uint32_t index,
                    const char* invalid, const std::optional<std::string>& value) {
  auto& slot = cell(s.*column, index, invalid);
  slot = s.pool.intern_optional(value);
}

void store_required(DocumentStorage& s, StringColumn column, std::uint32_t index,
                    const char* invalid, const std::string& value) {
  auto& slot = cell(s.*column, index, invalid);
  // Unlike Token::set_text and Word::set_text, this path accepts an empty string, which spacing
  // columns can hold.
  slot = s.pool.intern(value);
}

// The run [first, end) of a prefix column at one entry, checked against the column.
std::pair<std::uint32_t, std::uint32_t> prefix_run(const std::vector<std::uint32_t>& prefix,
                                                   std::uint32_t entry, const char* invalid) {
  // The run needs entries `entry` and `entry + 1`, so a prefix column holds one more entry than
  // there are rows; the constructor seeds the leading 0. For example, with sentence_first_token =
  // {0, 3, 3, 7}, sentence 1 gets [3, 3) (no tokens) and sentence 2 gets [3, 7).
  const std::uint32_t first = cell(prefix, entry, invalid);
  // The addition is done in 64 bits so that an entry of 0xFFFFFFFF cannot wrap around to 0 and
  // pass the check.
  const std::uint32_t end = cell(prefix, std::uint64_t{entry} + 1, invalid);
  // A decreasing pair would make `end - first` wrap to a huge count in the callers, so it is
  // rejected here.
  if (end < first) throw std::out_of_range(invalid);
  return {first, end};
}

}  // namespace

// Sentence

Sentence::Sentence(std::shared_ptr<DocumentStorage> storage, std::uint32_t index)
    : storage_(std::move(storage)), index_(index) {
  // The check runs at construction, so a handle to a row that does not exist cannot be made at
  // all.
  checked();
}

DocumentStorage& Sentence::checked() const {
  // The count comes from sentence_text; each other sentence column is checked separately, by cell,
  // when it is read.
  if (!storage_ || index_ >= storage_->sentence_count())
    throw std::out_of_range(kInvalidSentenceView);
  return *storage_;
}

std::optional<std::string> Sentence::sent_id() const {
  return optional_at(checked(), &DocumentStorage::sentence_sent_id, index_, kInvalidSentenceView);
}

std::optional<std::string> Sentence::speaker() const {
  return optional_at(checked(), &DocumentStorage::sentence_speaker, index_, kInvalidSentenceView);
}

std::optional<std::string> Sentence::doc_id() const {
  return optional_at(checked(), &DocumentStorage::sentence_doc_id, index_, kInvalidSentenceView);
}

std::string Sentence::text() const {
  auto& s = checked();
  return s.pool.get(cell(s.sentence_text, index_, kInvalidSentenceView)).value_or(std::string());
}

// The index is not checked here; the Document only wraps the shared storage.
Document Sentence::doc() const { return Document::from_storage(storage_); }

TokenSequence Sentence::tokens() const {
  auto& s = checked();
  const auto [first, end] = prefix_run(s.sentence_first_token, index_, kInvalidSentenceView);
  // The sequence is built from the start of the run and its length, `end - first`.
  return TokenSequence(storage_, first, 1, end - first);
}

WordSequence Sentence::words() const {
  auto& s = checked();
  // Only regular words are counted by the prefix column; a sentence's empty words sit in
  // sentence_empty_words and are left out here.
  const auto [first, end] = prefix_run(s.sentence_first_word, index_, kInvalidSentenceView);
  return WordSequence(storage_, first, 1, end - first);
}

WordSequence Sentence::empty_words() const {
  auto& s = checked();
  // The sentence's own index list is used as stored: build order, with later additions placed by
  // add_empty_word.
  return WordSequence::from_indices(storage_,
                                    cell(s.sentence_empty_words, index_, kInvalidSentenceView));
}

WordSequence Sentence::all_words() const {
  auto& s = checked();
  const auto [first, end] = prefix_run(s.sentence_first_word, index_, kInvalidSentenceView);
  // The reference stays valid because nothing in this method changes the storage.
  const auto& empty = cell(s.sentence_empty_words, index_, kInvalidSentenceView);
  std::vector<std::uint32_t> order;
  order.reserve(end - first + empty.size());
  for (std::uint32_t w = first; w < end; ++w) order.push_back(w);
  order.insert(order.end(), empty.begin(), empty.end());
  // The key of every word is read (and checked) once, before sorting.
  struct Keyed {
    std::int32_t id;
    std::int32_t empty_index;
    std::uint32_t word;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(order.size());
  // Regular words store kAbsentInt (INT32_MIN) as their empty index, so they sort before every
  // empty word that has the same id.
  for (std::uint32_t w : order)
    keyed.push_back(
        {cell(s.word_id, w, kInvalidWordView), cell(s.word_empty_index, w, kInvalidWordView), w});
  // For regular ids 1, 2, 3 and an empty word 2.1 (id 2, empty index 1), the order is 1, 2, 2.1,
  // 3. stable_sort keeps rows with equal keys in their gathered order: regular words first, then
  // the listed empty words.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.id != b.id ? a.id < b.id : a.empty_index < b.empty_index;
  });
  // The sorted word indices are written back over `order`, which already has the right size.
  for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].word;
  return WordSequence::from_indices(storage_, std::move(order));
}

SpanSequence Sentence::ents() const {
  auto& s = checked();
  const auto [first, end] = prefix_run(s.sentence_first_span, index_, kInvalidSentenceView);
  return SpanSequence(storage_, first, 1, end - first);
}

std::optional<std::int32_t> Sentence::sentiment() const {
  auto& s = checked();
  return optional_int(cell(s.sentence_sentiment, index_, kInvalidSentenceView));
}

void Sentence::set_sentiment(std::optional<std::int32_t> sentiment) {
  auto& s = checked();
  // An absent value is written as kAbsentInt, so a present INT32_MIN also reads back as absent.
  cell(s.sentence_sentiment, index_, kInvalidSentenceView) = sentiment ? *sentiment : kAbsentInt;
}

std::optional<ConstituencyTree> Sentence::constituency() const {
  auto& s = checked();
  const auto& node = cell(s.sentence_tree, index_, kInvalidSentenceView);
  // A null node is how an absent tree is stored.
  if (!node) return std::nullopt;
  return ConstituencyTree::from_node(node);
}

void Sentence::set_constituency(const std::optional<ConstituencyTree>& tree) {
  auto& s = checked();
  // nullopt clears the slot to nullptr, which constituency() then reads as no tree.
  cell(s.sentence_tree, index_, kInvalidSentenceView) = tree ? tree->node() : nullptr;
}

std::vector<std::string> Sentence::comments() const {
  auto& s = checked();
  // The comments are stored as a list of pool ids, and get_list resolves them to strings.
  return s.pool.get_list(cell(s.sentence_comments, index_, kInvalidSentenceView));
}

// Token

Token::Token(std::shared_ptr<DocumentStorage> storage, std::uint32_t index)
    : storage_(std::move(storage)), index_(index) {
  checked();
}

DocumentStorage& Token::checked() const {
  if (!storage_ || index_ >= storage_->token_count()) throw std::out_of_range(kInvalidTokenView);
  return *storage_;
}

std::pair<std::int32_t, std::int32_t> Token::id_range() const {
  auto& s = checked();
  // Both ids are returned raw; these columns have no absent marker.
  return {cell(s.token_id_start, index_, kInvalidTokenView),
          cell(s.token_id_end, index_, kInvalidTokenView)};
}

std::string Token::text() const {
  return required_at(checked(), &DocumentStorage::token_text, index_, kInvalidTokenView);
}

void Token::set_text(const std::string& text) {
  auto& s = checked();
  // The slot is looked up before the empty check, so a stale handle throws out_of_range before
  // invalid_argument does, and nothing is interned for either failure.
  auto& slot = cell(s.token_text, index_, kInvalidTokenView);
  if (text.empty()) throw std::invalid_argument("a token must have non-empty text");
  slot = s.pool.intern(text);
}

std::optional<std::string> Token::misc() const {
  return optional_at(checked(), &DocumentStorage::token_misc, index_, kInvalidTokenView);
}

void Token::set_misc(const std::optional<std::string>& misc) {
  store_optional(checked(), &DocumentStorage::token_misc, index_, kInvalidTokenView, misc);
}

std::optional<std::string> Token::ner() const {
  return optional_at(checked(), &DocumentStorage::token_ner, index_, kInvalidTokenView);
}

void Token::set_ner(const std::optional<std::string>& ner) {
  store_optional(checked(), &DocumentStorage::token_ner, index_, kInvalidTokenView, ner);
}

std::vector<std::string> Token::multi_ner() const {
  auto& s = checked();
  return s.pool.get_list(cell(s.token_multi_ner, index_, kInvalidTokenView));
}

void Token::set_multi_ner(const std::vector<std::string>& tags) {
  auto& s = checked();
  auto& slot = cell(s.token_multi_ner, index_, kInvalidTokenView);
  // The whole tag list is replaced, so an empty vector clears it.
  slot = s.pool.intern_all(tags);
}

std::optional<std::int32_t> Token::start_char() const {
  auto& s = checked();
  // kAbsentOffset (-1) in the offset columns reads back as absent.
  return optional_offset(cell(s.token_start_char, index_, kInvalidTokenView));
}

std::optional<std::int32_t> Token::end_char() const {
  auto& s = checked();
  return optional_offset(cell(s.token_end_char, index_, kInvalidTokenView));
}

std::optional<bool> Token::manual_expansion() const {
  auto& s = checked();
  return optional_bool(cell(s.token_manual_expansion, index_, kInvalidTokenView));
}

void Token::set_manual_expansion(std::optional<bool> value) {
  auto& s = checked();
  // An absent value is written as 255, which the reader maps back to nullopt.
  cell(s.token_manual_expansion, index_, kInvalidTokenView) = stored_bool(value);
}

std::string Token::spaces_before() const {
  return required_at(checked(), &DocumentStorage::token_spaces_before, index_, kInvalidTokenView);
}

void Token::set_spaces_before(const std::string& spaces) {
  store_required(checked(), &DocumentStorage::token_spaces_before, index_, kInvalidTokenView,
                 spaces);
}

std::string Token::spaces_after() const {
  return required_at(checked(), &DocumentStorage::token_spaces_after, index_, kInvalidTokenView);
}

void Token::set_spaces_after(const std::string& spaces) {
  store_required(checked(), &DocumentStorage::token_spaces_after, index_, kInvalidTokenView,
                 spaces);
}

WordSequence Token::words() const {
  auto& s = checked();
  // Unlike sentences, tokens keep their word run in two separate columns, start and end, not in a
  // prefix column.
  const std::uint32_t first = cell(s.token_first_word, index_, kInvalidTokenView);
  const std::uint32_t end = cell(s.token_word_end, index_, kInvalidTokenView);
  if (end < first) throw std::out_of_range(kInvalidTokenView);
  return WordSequence(storage_, first, 1, end - first);
}

Sentence Token::sent() const {
  auto& s = checked();
  // The Sentence constructor checks the stored sentence index again.
  return Sentence(storage_, cell(s.token_sentence, index_, kInvalidTokenView));
}

bool Token::is_mwt() const {
  auto& s = checked();
  const std::uint32_t first = cell(s.token_first_word, index_, kInvalidTokenView);
  const std::uint32_t end = cell(s.token_word_end, index_, kInvalidTokenView);
  // The test `end > first` comes first so that the unsigned subtraction cannot wrap. For example,
  // first 4 and end 6 give 2 words, so the token is a multi-word token; first 4 and end 5 give 1,
  // so it is not.
  return end > first && end - first >= 2;
}

// Word

Word::Word(std::shared_ptr<DocumentStorage> storage, std::uint32_t index, std::uint32_t sentence)
    : storage_(std::move(storage)), index_(index), sentence_(sentence) {
  // A root handle needs a real sentence. For example, Word(storage, kNoIndex) with the default
  // sentence throws. The sentence index itself is only checked later, when sent() builds a
  // Sentence.
  if (!storage_ || (index_ == kNoIndex ? sentence_ == kNoIndex : index_ >= storage_->word_count()))
    throw std::out_of_range(kInvalidWordView);
}

DocumentStorage& Word::checked() const {
  // A root handle's kNoIndex fails this test, so every reader checks is_root() before calling
  // checked().
  if (!storage_ || index_ >= storage_->word_count()) throw std::out_of_range(kInvalidWordView);
  return *storage_;
}

DocumentStorage& Word::writable() const {
  // Every setter goes through here, so the root refuses writes with logic_error and never reaches
  // the columns.
  if (is_root()) throw std::logic_error("the synthetic ROOT word is immutable");
  return checked();
}

std::optional<std::string> Word::optional_string(StringColumn column) const {
  // The root has no string annotations, so it reads as absent without touching storage.
  if (is_root()) return std::nullopt;
  return optional_at(checked(), column, index_, kInvalidWordView);
}

void Word::set_optional_string(StringColumn column, const std::optional<std::string>& value) {
  store_optional(writable(), column, index_, kInvalidWordView, value);
}

std::int32_t Word::id_value() const {
  // The root has id 0 by definition, so no column is read.
  if (is_root()) return 0;
  auto& s = checked();
  return cell(s.word_id, index_, kInvalidWordView);
}

std::optional<std::int32_t> Word::empty_index() const {
  if (is_root()) return std::nullopt;
  auto& s = checked();
  return optional_int(cell(s.word_empty_index, index_, kInvalidWordView));
}

std::string Word::text() const {
  if (is_root()) return "ROOT";
  return required_at(checked(), &DocumentStorage::word_text, index_, kInvalidWordView);
}

void Word::set_text(const std::string& text) {
  auto& s = writable();
  auto& slot = cell(s.word_text, index_, kInvalidWordView);
  // As in Token::set_text, the slot is looked up before the empty-text check.
  if (text.empty()) throw std::invalid_argument("a word must have non-empty text");
  slot = s.pool.intern(text);
}

std::optional<std::string> Word::lemma() const {
  return optional_string(&DocumentStorage::word_lemma);
}
void Word::set_lemma(const std::optional<std::string>& lemma) {
  set_optional_string(&DocumentStorage::word_lemma, lemma);
}
std::optional<std::string> Word::upos() const {
  return optional_string(&DocumentStorage::word_upos);
}
void Word::set_upos(const std::optional<std::string>& upos) {
  set_optional_string(&DocumentStorage::word_upos, upos);
}
std::optional<std::string> Word::xpos() const {
  return optional_string(&DocumentStorage::word_xpos);
}
void Word::set_xpos(const std::optional<std::string>& xpos) {
  set_optional_string(&DocumentStorage::word_xpos, xpos);
}
std::optional<std::string> Word::feats() const {
  return optional_string(&DocumentStorage::word_feats);
}
void Word::set_feats(const std::optional<std::string>& feats) {
  set_optional_string(&DocumentStorage::word_feats, feats);
}
std::optional<std::string> Word::deprel() const {
  return optional_string(&DocumentStorage::word_deprel);
}
void Word::set_deprel(const std::optional<std::string>& deprel) {
  set_optional_string(&DocumentStorage::word_deprel, deprel);
}
std::optional<std::string> Word::deps() const {
  return optional_string(&DocumentStorage::word_deps);
}
void Word::set_deps(const std::optional<std::string>& deps) {
  set_optional_string(&DocumentStorage::word_deps, deps);
}
std::optional<std::string> Word::misc() const {
  return optional_string(&DocumentStorage::word_misc);
}
void Word::set_misc(const std::optional<std::string>& misc) {
  set_optional_string(&DocumentStorage::word_misc, misc);
}

std::optional<std::int32_t> Word::head() const {
  if (is_root()) return std::nullopt;
  auto& s = checked();
  return optional_int(cell(s.word_head, index_, kInvalidWordView));
}

void Word::set_head(std::optional<std::int32_t> head) {
  auto& s = writable();
  // An absent head is stored as kAbsentInt, which head() reads back as nullopt.
  cell(s.word_head, index_, kInvalidWordView) = head ? *head : kAbsentInt;
}

std::optional<std::int32_t> Word::start_char() const {
  if (is_root()) return std::nullopt;
  auto& s = checked();
  return optional_offset(cell(s.word_start_char, index_, kInvalidWordView));
}

std::optional<std::int32_t> Word::end_char() const {
  if (is_root()) return std::nullopt;
  auto& s = checked();
  return optional_offset(cell(s.word_end_char, index_, kInvalidWordView));
}

std::optional<bool> Word::manual_expansion() const {
  if (is_root()) return std::nullopt;
  auto& s = checked();
  return optional_bool(cell(s.word_manual_expansion, index_, kInvalidWordView));
}

std::vector<std::string> Word::morphemes() const {
  // The root has no morphemes, so it gets an empty list.
  if (is_root()) return {};
  auto& s = checked();
  return s.pool.get_list(cell(s.word_morphemes, index_, kInvalidWordView));
}

void Word::set_morphemes(const std::vector<std::string>& morphemes) {
  auto& s = writable();
  auto& slot = cell(s.word_morphemes, index_, kInvalidWordView);
  // The list is replaced whole; an empty vector clears it.
  slot = s.pool.intern_all(morphemes);
}

std::vector<CorefAttachment> Word::coref_chains() const {
  if (is_root()) return {};
  auto& s = checked();
  // The stored attachment list is returned by value.
  return cell(s.word_coref, index_, kInvalidWordView);
}

std::optional<Token> Word::parent() const {
  if (is_root()) return std::nullopt;
  auto& s = checked();
  const std::uint32_t token = cell(s.word_token, index_, kInvalidWordView);
  // Empty words store kNoIndex in word_token because they belong to no token.
  if (token == kNoIndex) return std::nullopt;
  return Token(storage_, token);
}

Sentence Word::sent() const {
  // The root takes its sentence from its own field, and the Sentence constructor validates that
  // index here.
  if (is_root()) return Sentence(storage_, sentence_);
  auto& s = checked();
  return Sentence(storage_, cell(s.word_sentence, index_, kInvalidWordView));
}

// Span

Span::Span(std::shared_ptr<DocumentStorage> storage, std::uint32_t index)
    : storage_(std::move(storage)), index_(index) {
  checked();
}

DocumentStorage& Span::checked() const {
  // The count comes from span_text; the other span columns are checked when they are read.
  if (!storage_ || index_ >= storage_->span_count()) throw std::out_of_range(kInvalidSpanView);
  return *storage_;
}

std::string Span::text() const {
  return required_at(checked(), &DocumentStorage::span_text, index_, kInvalidSpanView);
}

std::string Span::type() const {
  return required_at(checked(), &DocumentStorage::span_type, index_, kInvalidSpanView);
}

std::optional<std::int32_t> Span::start_char() const {
  auto& s = checked();
  return optional_offset(cell(s.span_start_char, index_, kInvalidSpanView));
}

std::optional<std::int32_t> Span::end_char() const {
  auto& s = checked();
  return optional_offset(cell(s.span_end_char, index_, kInvalidSpanView));
}

TokenSequence Span::tokens() const {
  auto& s = checked();
  const std::uint32_t first = cell(s.span_token_start, index_, kInvalidSpanView);
  const std::uint32_t end = cell(s.span_token_end, index_, kInvalidSpanView);
  // As with tokens' words, a reversed pair would make the count wrap, so it throws instead.
  if (end < first) throw std::out_of_range(kInvalidSpanView);
  return TokenSequence(storage_, first, 1, end - first);
}

WordSequence Span::words() const {
  auto& s = checked();
  const std::uint32_t first = cell(s.span_word_start, index_, kInvalidSpanView);
  const std::uint32_t end = cell(s.span_word_end, index_, kInvalidSpanView);
  // The same check is applied to the span's word run.
  if (end < first) throw std::out_of_range(kInvalidSpanView);
  return WordSequence(storage_, first, 1, end - first);
}

Sentence Span::sent() const {
  auto& s = checked();
  // The Sentence constructor checks the stored sentence index again.
  return Sentence(storage_, cell(s.span_sentence, index_, kInvalidSpanView));
}

// As in Sentence::doc, this only wraps the shared storage and does not check the span's index.
Document Span::doc() const { return Document::from_storage(storage_); }

}  // namespace corvane
