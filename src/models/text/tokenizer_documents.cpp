// From labels to documents: tokens placed by code-point offsets, sentences closed at sentence
// ends and at every paragraph end, the text between tokens kept as their spacing.
#include <string>

#include "core/errors.h"
#include "models/text/tokenizer_model.h"

namespace corvane {
namespace {

// Tokens longer than this many units get the text "<UNK>" (their offsets stay exact).
constexpr std::size_t kMaxTokenUnits = 1000;

// The token of units k to e (its first and last units that are not spaces), ended by the label
// of unit j (e <= j: spaces after the token's last character may follow it up to the unit that
// ends it). Its length, for the "<UNK>" rule, counts every unit from k to j.
TokenSpec make_token(const Paragraph& paragraph, std::size_t k, std::size_t e, std::size_t j,
                     std::int32_t id, TokenizerLabel label, const TokenBuildRules& rules) {
  std::string text;
  for (std::size_t u = k; u <= e; ++u) {
    if (rules.remove_spaces_in_tokens && paragraph[u].is_space()) continue;
    text.append(paragraph[u].bytes());
  }
  if (j - k + 1 > kMaxTokenUnits) text = "<UNK>";
  WordSpec word;
  word.id = id;
  word.text = text;
  word.start_char = paragraph[k].index;
  word.end_char = paragraph[e].index + 1;
  if (label == 3 || label == 4) word.misc = "MWT=Yes";
  TokenSpec token;
  token.id_start = id;
  token.id_end = id;
  token.text = std::move(text);
  token.start_char = word.start_char;
  token.end_char = word.end_char;
  token.misc = word.misc;
  token.words.push_back(std::move(word));
  return token;
}

}  // namespace

Document build_tokenized_document(const Document& source, const std::vector<Paragraph>& paragraphs,
                                  const std::vector<LabelVector>& labels,
                                  const TokenBuildRules& rules) {
  if (labels.size() != paragraphs.size())
    throw TokenizerModelError("tokenizer paragraph and prediction counts disagree");
  std::vector<SentenceSpec> sentences;
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    const Paragraph& paragraph = paragraphs[p];
    const LabelVector& paragraph_labels = labels[p];
    if (paragraph_labels.size() != paragraph.size())
      throw TokenizerModelError("tokenizer paragraph and prediction counts disagree");
    SentenceSpec sentence;
    std::int32_t word_id = 1;
    bool open_token = false;  // units read since the last token end
    std::size_t first = 0;    // the open token's first unit
    for (std::size_t j = 0; j < paragraph.size(); ++j) {
      if (!open_token) first = j;
      open_token = true;
      TokenizerLabel label = paragraph_labels[j];
      if (rules.colon_semicolon_end_sentences &&
          (paragraph[j].code_point == U':' || paragraph[j].code_point == U';'))
        label = 2;
      if (label == 0) continue;
      open_token = false;
      std::size_t k = first;
      while (k <= j && paragraph[k].is_space()) ++k;
      if (k > j) continue;  // only spaces: no token, and the sentence stays open
      std::size_t e = j;
      while (paragraph[e].is_space()) --e;
      sentence.tokens.push_back(make_token(paragraph, k, e, j, word_id++, label, rules));
      if ((label == 2 || label == 4) && !sentence.tokens.empty()) {
        sentences.push_back(std::move(sentence));
        sentence = SentenceSpec();
        word_id = 1;
      }
    }
    if (open_token) throw TokenizerModelError("tokenizer prediction left an unfinished token");
    if (!sentence.tokens.empty()) sentences.push_back(std::move(sentence));
  }

  // Spacing: everything between tokens, across sentence and paragraph ends.
  const CodePointIndex& code_points = source.storage()->code_points;
  TokenSpec* previous = nullptr;
  for (SentenceSpec& sentence : sentences) {
    for (TokenSpec& token : sentence.tokens) {
      const auto start = static_cast<std::uint64_t>(*token.start_char);
      if (previous == nullptr) {
        token.spaces_before = std::string(code_points.slice(0, start));
      } else {
        previous->spaces_after =
            std::string(code_points.slice(static_cast<std::uint64_t>(*previous->end_char), start));
      }
      previous = &token;
    }
  }
  if (previous != nullptr)
    previous->spaces_after = std::string(code_points.slice(
        static_cast<std::uint64_t>(*previous->end_char), code_points.size()));

  Document document(source.text(), sentences);
  document.set_lang(rules.language);
  return document;
}

Document TokenizerPlan::Impl::process(const Document& document) const {
  const std::vector<Paragraph> paragraphs = split_paragraphs(document.text(), skip_newline);
  // The paragraphs share batched passes as in a list of documents. Every row of a pass is
  // computed on its own, with the same operations in the same order as alone, so the labels are
  // exactly those of labelling each paragraph by itself; the batch only lets each weight loaded
  // serve several paragraphs.
  std::vector<const Paragraph*> all;
  all.reserve(paragraphs.size());
  for (const Paragraph& paragraph : paragraphs) all.push_back(&paragraph);
  const std::vector<LabelVector> labels = predict_paragraphs(all);
  return build_tokenized_document(document, paragraphs, labels, build_rules());
}

std::vector<Document> TokenizerPlan::Impl::process_many(
    const std::vector<Document>& documents) const {
  std::vector<std::vector<Paragraph>> paragraphs;
  std::vector<const Paragraph*> all;
  paragraphs.reserve(documents.size());
  for (std::size_t d = 0; d < documents.size(); ++d) {
    paragraphs.push_back(for_listed_document(
        d, [&] { return split_paragraphs(documents[d].text(), skip_newline); }));
  }
  for (const auto& list : paragraphs)
    for (const Paragraph& paragraph : list) all.push_back(&paragraph);
  std::vector<LabelVector> labels = predict_paragraphs(all);
  std::vector<Document> results;
  results.reserve(documents.size());
  std::size_t next = 0;
  const TokenBuildRules rules = build_rules();
  for (std::size_t d = 0; d < documents.size(); ++d) {
    std::vector<LabelVector> own(std::make_move_iterator(labels.begin() + next),
                                 std::make_move_iterator(labels.begin() + next +
                                                         paragraphs[d].size()));
    next += paragraphs[d].size();
    results.push_back(for_listed_document(
        d, [&] { return build_tokenized_document(documents[d], paragraphs[d], own, rules); }));
  }
  return results;
}

TokenBuildRules TokenizerPlan::Impl::build_rules() const {
  TokenBuildRules rules;
  rules.colon_semicolon_end_sentences = shorthand == "la_ittb";
  rules.remove_spaces_in_tokens =
      lang.starts_with("zh") || lang.starts_with("ja") || lang.starts_with("ko");
  rules.language = bundle->language();
  return rules;
}

}  // namespace corvane
