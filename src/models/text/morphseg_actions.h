#pragma once

// How the segmenter's actions rebuild a word. The model predicts one action per character of
// the normalised word: "DELETE" drops the character; any other action is a list of parts joined
// by "+", each part either "COPY" (the character itself) or literal text. The rebuilt text
// separates morphemes by " @@".

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The text the actions build from the characters, one action per character; throws
// MorphSegModelError "MorphSeg produced an action sequence of the wrong length" when the counts
// differ.
std::string decode_morphseg_actions(const std::vector<std::string>& characters,
                                    const std::vector<std::string_view>& actions);

// The morphemes of a rebuilt text: the pieces between the separators " @@", scanned left to
// right without overlap. Empty pieces are morphemes too, so the empty text has one.
std::vector<std::string> split_morphemes(std::string_view text);

}  // namespace corvane
