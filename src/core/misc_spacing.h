#pragma once

// Token whitespace inside MISC values. A token stores the whitespace around it in two fields;
// the dict form and CoNLL-U carry it as MISC entries instead: "SpaceAfter=No" for a token
// followed by nothing, escaped "SpacesAfter=" and "SpacesBefore=" entries for any other
// whitespace. The writing direction (build_token_misc) and the reading direction
// (normalize_misc_spacing) live here once, for every writer and reader of either form.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/document_records.h"

namespace corvane {

// TAB, LF, CR, space, backslash and '|' become \t \n \r \s \\ \p; every other white-space or
// control character becomes \u and four upper-case hex digits (U+00A0 is \u00A0, U+2028 is
// \u2028), so that the value holds no character that breaks a line or that readers trim; every
// other byte is copied.
std::string escape_misc_spaces(std::string_view text);
// The inverse; a malformed or unknown escape is copied unchanged, and so is a \u form that the
// escaping never writes (lower-case digits, a character that needs no escape).
std::string unescape_misc_value(std::string_view text);

// Cuts at every '|' and drops empty pieces.
std::vector<std::string> split_misc_entries(std::string_view misc);
std::string join_misc_entries(const std::vector<std::string>& entries);

// The MISC value to write for a token (or the word of a one-word token): its misc entries plus
// the spacing entries its whitespace needs, sorted when both kinds are present. Absent when
// there is no entry at all.
std::optional<std::string> build_token_misc(const std::optional<std::string>& misc,
                                            std::string_view spaces_before,
                                            std::string_view spaces_after);

// Moves the spacing entries of a token record's misc into its spaces_before and spaces_after
// (later entries win) and keeps the other entries as the misc, absent when none is left.
void normalize_misc_spacing(TokenSpec& token);

}  // namespace corvane
