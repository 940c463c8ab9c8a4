#include "models/analysis/bioes_repair.h"

#include <cstddef>
#include <string_view>

namespace corvane {

namespace {

// The prefix letter of a tag that has one of the four prefixes, else 0.
char prefix_of(std::string_view tag) {
  if (tag.size() < 2 || tag[1] != '-') return 0;
  switch (tag[0]) {
    case 'B':
    case 'I':
    case 'E':
    case 'S':
      return tag[0];
    default:
      return 0;
  }
}

// True when `tag` is `prefix` followed by exactly `type`.
bool is_tag(std::string_view tag, char prefix, std::string_view type) {
  return tag.size() == type.size() + 2 && tag[0] == prefix && tag[1] == '-' &&
         tag.substr(2) == type;
}

std::string with_prefix(char prefix, std::string_view type) {
  std::string tag;
  tag.reserve(type.size() + 2);
  tag += prefix;
  tag += '-';
  tag += type;
  return tag;
}

}  // namespace

std::vector<std::string> repair_bioes(std::vector<std::string> tags) {
  const std::size_t n = tags.size();
  // Each test reads the neighbour to the left as this pass has already left it and the one to
  // the right as it was before the pass reached it.
  auto continues = [&](std::size_t i, std::string_view type) {
    return i + 1 < n && (is_tag(tags[i + 1], 'I', type) || is_tag(tags[i + 1], 'E', type));
  };
  auto follows = [&](std::size_t i, std::string_view type) {
    return i > 0 && (is_tag(tags[i - 1], 'B', type) || is_tag(tags[i - 1], 'I', type));
  };

  for (std::size_t i = 0; i < n; ++i) {
    if (prefix_of(tags[i]) != 'I') continue;
    const std::string type = tags[i].substr(2);
    if (!continues(i, type)) tags[i] = with_prefix('E', type);
    if (!follows(i, type)) tags[i] = with_prefix('B', type);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const char prefix = prefix_of(tags[i]);
    if (prefix != 'B' && prefix != 'E') continue;
    const std::string type = tags[i].substr(2);
    if (prefix == 'B' ? !continues(i, type) : !follows(i, type)) tags[i] = with_prefix('S', type);
  }
  return tags;
}

}  // namespace corvane
