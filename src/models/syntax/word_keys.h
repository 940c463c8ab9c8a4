#pragma once

// How the tagger and the parser turn a word's text and tags into vocabulary keys: repeated
// question and exclamation marks fold to one mark, and composite language-specific tags split
// into their columns.

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// A word of two or more code points, all of them question or exclamation marks (ASCII, full
// width, small and vertical forms, the double marks U+2047 and U+203C), becomes "?" when it
// starts with a question mark and "!" when it starts with an exclamation mark; any other word
// is returned as it is. Throws std::invalid_argument for invalid UTF-8 in a word that starts
// with such a mark.
std::string normalize_repeated_punct(std::string_view word);

// The columns of a composite tag: none for "_", one per code point for an empty separator,
// otherwise the pieces between separators (empty pieces included).
std::vector<std::string> split_composite_tag(std::string_view tag, std::string_view separator);

}  // namespace corvane
