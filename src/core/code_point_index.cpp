/*
 * Builds the offset table once by walking the text, so each slice needs only two lookups.
 */
#include "core/code_point_index.h"

#include <stdexcept>

#include "core/utf8.h"

namespace corvane {

CodePointIndex::CodePointIndex(std::string text) : text_(std::move(text)) {
  offsets_.reserve(text_.size() + 1);
  walk_utf8(text_, [&](std::size_t offset, char32_t) { offsets_.push_back(offset); });
  // The closing entry lets a slice end at size(); an empty text gives offsets {0}.
  offsets_.push_back(text_.size());
}

std::string_view CodePointIndex::slice(std::uint64_t a, std::uint64_t b) const {
  if (b < a || b > size()) throw std::out_of_range("code point slice is outside the document");
  return std::string_view(text_).substr(offsets_[a], offsets_[b] - offsets_[a]);
}

}  // namespace corvane
