#pragma once

// Coreference between a document and the resolver: the words a document gives the model, and
// how a prediction over them becomes the document's chains, with an empty word for every zero
// mention.
//
// Storing is planned in full before the document changes: every span is checked and every
// empty word and chain is built first, so that a prediction that cannot be stored leaves the
// document as it was, its earlier chains and empty words included.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/coref_chain.h"
#include "core/document_records.h"
#include "core/document_storage.h"
#include "models/analysis/coref_prediction.h"

namespace corvane {

// The resolver's input from one document: its regular words in order, with the sentence id and
// the speaker ("_" for a sentence without one) of each. Sentence ids number the sentences that
// hold words, without gaps, and `sentences` maps them back to the document's sentences.
struct CorefDocumentWords {
  std::vector<std::string> words;
  std::vector<std::uint64_t> sentence_ids;
  std::vector<std::string> speakers;
  std::vector<std::uint32_t> sentences;
};

CorefDocumentWords gather_coref_words(const DocumentStorage& storage);

// What storing a prediction puts in the document: the empty words of zero mentions (sentence
// and record) and the chains that name them.
struct CorefStoring {
  std::vector<std::pair<std::uint32_t, WordSpec>> empty_words;
  std::vector<CorefChain> chains;
};

// Builds the chains of a prediction over `input` (gathered from `storage`), without changing
// the document. Each cluster's mentions are ordered by span start, end and head word; a zero
// head gets an empty word "_" after the word before it, with the next empty index that is free
// at that place once the empty words of an earlier run are gone; the representative is the
// longest regular mention, the one with more "PROPN" words among equally long ones, the first
// among the rest. Throws CorefModelError "coref span crossed a sentence boundary" for a span
// that is empty, outside the words or over two sentences (or a zero head outside its span's
// sentence).
CorefStoring plan_coref_storing(const DocumentStorage& storage, const CorefDocumentWords& input,
                                const CorefPrediction& prediction);

// Replaces the empty words of an earlier run and every chain by the planned ones. The plan was
// checked against this document, so only an allocation failure can interrupt it.
void apply_coref_storing(DocumentStorage& storage, const CorefStoring& storing);

}  // namespace corvane
