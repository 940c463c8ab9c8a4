#pragma once

// The layout of the tag vocabularies that the tagger and the parser read alike: the class of the
// XPOS vocabulary (plain, or composite with numbered columns, composite_columns.h) and its
// settings, and the morphological features, which must be keyed and separated by '|'. Failures
// of layout are the model's own error; JSON reader errors name the value as its cursor does.

#include <string>
#include <vector>

#include "models/shared/json_cursor.h"

namespace corvane {

// True for a composite XPOS vocabulary (the class at `vocab._key2class.xpos` is "XPOSVocab"),
// false for a plain one ("WordVocab"); another class throws Error "unsupported XPOS vocabulary
// class: <class>". A class that is no string fails naming `xpos_class` as its cursor does: the
// tagger and the parser name it differently.
template <typename Error>
bool is_composite_xpos(const JsonCursor& xpos_class) {
  const std::string& name = xpos_class.as_string();
  if (name != "WordVocab" && name != "XPOSVocab")
    throw Error("unsupported XPOS vocabulary class: " + name);
  return name == "XPOSVocab";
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
