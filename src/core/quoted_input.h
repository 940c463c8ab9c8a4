#pragma once

// Input shown inside an error note: a word, a value, a package name. A note is one short line
// under the message, whatever the input holds: a word of a megabyte is cut to its first
// characters and its length, and line breaks, terminal escapes and other characters that do not
// print are escaped as Python's repr escapes them, so that a note neither floods a traceback nor
// moves the cursor of the terminal that shows it.
//
// The text is UTF-8 as a rule; a byte that starts no valid sequence (model files may hold such
// bytes) counts as one character and shows as \xNN.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// At most this many characters of escaped input are shown.
inline constexpr std::size_t kShownInputWidth = 60;

// `text` escaped as repr escapes a str, without the quotes. A text longer than the shown width
// ends after its last character that fits, with "… (100,007 characters)", its whole length.
std::string shown_input(std::string_view text);

// `text` as repr writes a str (quotes included: 'cat', "don't"), cut as `shown_input` cuts it:
// 'zzzz'… (100,007 characters).
std::string quoted_input(std::string_view text);

}  // namespace corvane
