#include "models/syntax/tag_vocabularies.h"

namespace corvane {

std::vector<std::string> read_label_units(const JsonCursor& node) {
  return node.member("_id2unit").strings(ContextStep::brackets);
}

bool ignores_xpos(const JsonCursor& xpos) {
  const auto ignore = xpos.find("ignore");
  return ignore && !ignore->as_array().empty();
}

bool has_keyed_pipe_features(const JsonCursor& feats) {
  return feats.member("keyed").as_bool() && feats.member("sep").as_string() == "|";
}

}  // namespace corvane
