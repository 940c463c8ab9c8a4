#pragma once

// The layout of the tag vocabularies that the tagger and the parser read alike: the class of the
// XPOS vocabulary (plain, or composite with numbered columns, composite_columns.h) and its
// settings, and the morphological features, which must be keyed and separated by '|'. Failures
// of layout are the model's own error; JSON reader errors name the path of the value.

#include <string>

#include "models/shared/json_cursor.h"

namespace corvane {

// True for a composite XPOS vocabulary ("XPOSVocab" at `vocab._key2class.xpos`), false for a
// plain one ("WordVocab"); another class throws Error "unsupported XPOS vocabulary class:
// <class>".
template <typename Error>
bool is_composite_xpos(const JsonCursor& vocab) {
  const std::string& xpos_class = vocab.member("_key2class").member("xpos").as_string();
  if (xpos_class != "WordVocab" && xpos_class != "XPOSVocab")
    throw Error("unsupported XPOS vocabulary class: " + xpos_class);
  return xpos_class == "XPOSVocab";
}

// A composite XPOS vocabulary must not be keyed: Error "keyed composite XPOS vocabularies are
// unsupported".
template <typename Error>
void require_unkeyed_composite_xpos(const JsonCursor& xpos) {
  if (xpos.member("keyed").as_bool())
    throw Error("keyed composite XPOS vocabularies are unsupported");
}

// Whether a plain XPOS vocabulary has tags to ignore (a non-empty `ignore` array).
bool ignores_xpos(const JsonCursor& xpos);

// Whether the features of `feats` are keyed and separated by '|'; the separator is read only
// once the features are known to be keyed.
bool has_keyed_pipe_features(const JsonCursor& feats);

}  // namespace corvane
