#pragma once

// Rewriting a document after multi-word-token expansion. The tokenizer marks a token that stands
// for several syntactic words with the MISC item "MWT=Yes"; the rewrite replaces the words of
// each marked token by the words of its expansion, renumbers the words of every sentence, and
// rebuilds the document's storage in place from the edited records, so that every handle taken
// before reads the new content. Nothing here runs a model: the expansions come from a callback.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/document.h"

namespace corvane {

// True when the MISC text has an item (between "|") exactly equal to "MWT=Yes".
bool misc_has_mwt_yes(const std::optional<std::string>& misc);
// The MISC text without its "MWT=Yes" items and without empty items; nothing when none remains.
std::optional<std::string> misc_without_mwt_yes(const std::optional<std::string>& misc);
// The pieces of `text` between ASCII spaces, empty pieces dropped.
std::vector<std::string> split_on_spaces(std::string_view text);

// The build records of the document's sentences, in order, with every value the storage holds
// for them. Empty words added after the document's build go to added_empty_words, so that a
// rebuild from these records keeps them removable. Trees, coreference chains and entity spans
// are not part of the records (spans follow again from the tokens' tags).
std::vector<SentenceSpec> extract_sentence_specs(const Document& document);

// The expansion of each text of `tokens`, in order: words separated by spaces.
using ExpandTokens = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// Rewrites `document` in place and returns a handle on the same storage. The expander sees
// every distinct text of a marked token once, in the order of first appearance. Per sentence,
// ids are given anew from 1, token by token:
//   - a marked token takes one word per piece of its expansion (a single piece, or none, gives
//     one word with the token's own text and offsets); its "MWT=Yes" leaves its MISC;
//   - a token expanded by hand (manual_expansion) keeps its words and their annotations, the
//     whole range moved to the next free id; it is no longer marked as expanded by hand;
//   - a token that already holds several words (an earlier rewrite expanded it, or it was read
//     with its range) keeps them and their annotations under the next free ids, one id per
//     word in their order, so that rewriting a rewritten document changes nothing;
//   - any other token takes the next id for its word (one word with its text when it had
//     none), whose head, relation and enhanced dependencies are cleared, as a new
//     segmentation voids them.
// The words that keep their annotations (those of the two rules before and the empty words) are
// renumbered with the sentence: a head or an enhanced-dependency head that names a surviving
// word follows it to its new id; one that names a word that did not survive (a word of a
// re-expanded token, or one of several words that shared an id) is cleared, with its relation,
// rather than left pointing at another word (enhanced dependencies are cleared as a whole when
// one of their heads is gone). An empty word moves with the word it follows (after a
// re-expanded token: after the last of its new words); empty words that end up after the same
// word with the same index are numbered again in their previous order. The document is
// unchanged when anything fails.
Document rewrite_marked_tokens(Document document, const ExpandTokens& expand);

}  // namespace corvane
