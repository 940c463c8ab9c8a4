/*
 * These are two reads of tag-vocabulary JSON: whether the XPOS vocabulary ignores tags, and
 * whether the features are keyed with '|' separators.
 */
#include "models/syntax/tag_vocabularies.h"

namespace corvane {

bool ignores_xpos(const JsonCursor& xpos) {
  const auto ignore = xpos.find("ignore");
  return ignore && !ignore->as_array().empty();
}

bool has_keyed_pipe_features(const JsonCursor& feats) {
  return feats.member("keyed").as_bool() && feats.member("sep").as_string() == "|";
}

}  // namespace corvane
