#pragma once

// The character tables of the subword tokenizers, generated from Unicode 15.1 general categories
// (and Python's str.isspace for whitespace) by tools/generate_subword_char_tables.py into
// subword_char_tables.cpp. subword_char_classes.h is the interface to use; this header only
// declares the data.

#include <cstdint>
#include <span>

#include "core/code_point_ranges.h"

namespace corvane::detail {

// A code point whose canonical decomposition without nonspacing marks differs from it, with
// that replacement (0 to 3 code points; unused trailing entries are zero).
struct AccentEntry {
  char32_t code_point;
  char32_t replacement[3];
  std::uint8_t length;
};

// Bits of latin1_classes(): the class memberships of the code points below U+0100.
enum Latin1Class : std::uint8_t {
  kLatin1Control = 1,
  kLatin1Whitespace = 2,
  kLatin1Punctuation = 4,
  kLatin1Letter = 8,
  kLatin1Mark = 16,
  kLatin1Number = 32,
};

std::span<const CodePointRange> control_ranges();      // category C, unassigned included
std::span<const CodePointRange> whitespace_ranges();   // str.isspace
std::span<const CodePointRange> punctuation_ranges();  // category P
std::span<const CodePointRange> letter_ranges();       // category L
std::span<const CodePointRange> mark_ranges();         // category M
std::span<const CodePointRange> number_ranges();       // category N
std::span<const AccentEntry> accent_entries();         // sorted by code point
std::span<const std::uint8_t, 256> latin1_classes();

}  // namespace corvane::detail
