// The expansion rule: which of the dictionary, the classifier and the sequence-to-sequence model
// expands a token, and the dictionary's case variants.
#include <string>
#include <string_view>
#include <utility>

#include "core/unicode_case.h"
#include "models/shared/model_assets.h"
#include "models/text/mwt_model.h"

namespace corvane {
namespace {

// Removes every occurrence of `unit`, left to right; text that two removals bring together is
// not searched again.
void remove_all(std::string& text, std::string_view unit) {
  // When the unit is absent the text is left untouched; otherwise it is rebuilt once. E.g.
  // removing "<PAD>" from "<<PAD>PAD>" leaves "<PAD>", which is not removed again.
  std::size_t found = text.find(unit);
  if (found == std::string::npos) return;
  std::string kept;
  kept.reserve(text.size());
  std::size_t from = 0;
  for (; found != std::string::npos; found = text.find(unit, from)) {
    kept.append(text, from, found - from);
    from = found + unit.size();
  }
  kept.append(text, from);
  text = std::move(kept);
}

}  // namespace

std::string clean_seq2seq_expansion(std::string predicted, const std::string& token) {
  for (std::string_view unit : {"<PAD>", "<UNK>", "<SOS>", "<EOS>"}) remove_all(predicted, unit);
  // A prediction left empty by the marker removal, or with no space and so naming a single word,
  // falls back to the token unchanged.
  if (predicted.empty() || predicted.find(' ') == std::string::npos) return token;
  return predicted;
}

std::optional<std::string> MWTPlan::Impl::lookup_expansion(const std::string& token) const {
  // The lookup goes from exact to case variants: the exact key, then an all-uppercase token
  // through its lowercase key with the value uppercased, then a capitalised token through its
  // lowercase key with only the first code point of the value uppercased.
  if (const auto found = expansions.find(token); found != expansions.end()) return found->second;
  std::optional<std::string> lower;
  if (unicode_isupper(token)) {
    lower = unicode_lower(token);
    if (const auto found = expansions.find(*lower); found != expansions.end())
      return unicode_upper(found->second);
  }
  const std::vector<std::string> code_points = split_code_points(token);
  if (code_points.empty() || !unicode_isupper(code_points[0]) ||
      !unicode_islower(std::string_view(token).substr(code_points[0].size())))
    return std::nullopt;
  // The lowercase form from the uppercase branch is reused when it was already computed.
  if (!lower) lower = unicode_lower(token);
  const auto found = expansions.find(*lower);
  if (found == expansions.end()) return std::nullopt;
  const std::vector<std::string> value = split_code_points(found->second);
  // An empty dictionary value stays empty rather than falling back to the token.
  if (value.empty()) return std::string();
  // E.g. "Del" with "del" mapped to "de el" gives "De el".
  return unicode_upper(value[0]) + found->second.substr(value[0].size());
}

std::string MWTPlan::Impl::expand(const std::string& token) const {
  // The dictionary is consulted only under dict_only or ensemble_dict; under dict_only a miss
  // leaves the token as it is, otherwise the classifier or the sequence-to-sequence model decides.
  if (dict_only || ensemble_dict)
    if (std::optional<std::string> found = lookup_expansion(token)) return std::move(*found);
  if (dict_only) return token;
  if (force_exact_pieces) return expand_exact_pieces(token);
  return clean_seq2seq_expansion(seq2seq->predict(token, std::nullopt, std::nullopt, true).text,
                                 token);
}

// Same rule as expand, but the tokens the dictionary leaves are gathered and sent to the model in
// one call; pending and pending_tokens stay parallel so each expansion returns to its token's
// position.
std::vector<std::string> MWTPlan::Impl::expand_many(const std::vector<std::string>& tokens) const {
  std::vector<std::string> results(tokens.size());
  std::vector<std::size_t> pending;  // the tokens the dictionary leaves to the model
  std::vector<std::string> pending_tokens;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (dict_only || ensemble_dict) {
      if (std::optional<std::string> found = lookup_expansion(tokens[i])) {
        results[i] = std::move(*found);
        continue;
      }
    }
    if (dict_only) {
      results[i] = tokens[i];
      continue;
    }
    pending.push_back(i);
    pending_tokens.push_back(tokens[i]);
  }
  // When nothing is pending, no model is called at all.
  if (pending.empty()) return results;
  std::vector<std::string> expanded = force_exact_pieces
                                          ? expand_exact_pieces_many(pending_tokens)
                                          : expand_with_seq2seq(pending_tokens);
  for (std::size_t k = 0; k < pending.size(); ++k) results[pending[k]] = std::move(expanded[k]);
  return results;
}

std::vector<std::string> MWTPlan::Impl::expand_with_seq2seq(
    const std::vector<std::string>& tokens) const {
  // Without a beam the model decodes the tokens in length-sorted batches; with one, one by one.
  const std::vector<std::optional<std::string>> no_tags(tokens.size());
  // The tag list holds one nullopt per token, so it matches the token list in length.
  std::vector<Seq2SeqPrediction> predictions =
      seq2seq->predict_many(tokens, no_tags, std::nullopt, true);
  std::vector<std::string> results;
  results.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i)
    results.push_back(clean_seq2seq_expansion(std::move(predictions[i].text), tokens[i]));
  return results;
}

}  // namespace corvane
