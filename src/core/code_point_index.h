#pragma once

// A UTF-8 text with the byte offset of every code point, so that character offsets (counted in
// code points) map to bytes in constant time. Documents hold one over their text; other parts
// build one over a single word to split it into code points.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class CodePointIndex {
 public:
  // Validates `text` strictly: invalid UTF-8 throws std::invalid_argument
  // "invalid UTF-8 sequence at byte offset <n>".
  explicit CodePointIndex(std::string text);

  const std::string& text() const { return text_; }
  // The byte offset of every code point, then the byte length of the text.
  const std::vector<std::uint64_t>& offsets() const { return offsets_; }
  std::uint64_t size() const { return offsets_.size() - 1; }
  // The bytes of code points [a, b). Throws std::out_of_range
  // "code point slice is outside the document" when b < a or b > size().
  std::string_view slice(std::uint64_t a, std::uint64_t b) const;

 private:
  std::string text_;
  std::vector<std::uint64_t> offsets_;
};

}  // namespace corvane
