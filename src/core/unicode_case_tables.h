#pragma once

// The case tables behind the Unicode helpers, generated from the Unicode 15.0 character
// database by tools/generate_unicode_case_tables.py into unicode_case_tables.cpp. Every table is
// sorted ascending by code point.

#include <cstdint>
#include <span>

#include "core/code_point_ranges.h"

namespace corvane::detail {

// A code point whose case mapping in one direction is one other code point.
struct CaseMappingPair {
  char32_t code_point;
  char32_t mapping;
};

// A code point whose unconditional case mapping has two or three code points (U+00DF uppers
// to "SS"); unused trailing entries of `mapping` are zero.
struct CaseMappingSpecial {
  char32_t code_point;
  char32_t mapping[3];
  std::uint8_t length;
};

// The derived core properties Cased, Lowercase and Uppercase.
std::span<const CodePointRange> cased_ranges();
std::span<const CodePointRange> lowercase_ranges();
std::span<const CodePointRange> uppercase_ranges();

// The simple mappings of UnicodeData, minus the code points in the special table of the same
// direction; a pair table and its special table never share a code point.
std::span<const CaseMappingPair> lowercase_pairs();
std::span<const CaseMappingSpecial> lowercase_specials();
std::span<const CaseMappingPair> uppercase_pairs();
std::span<const CaseMappingSpecial> uppercase_specials();

}  // namespace corvane::detail
