/*
 * Reads a composite tag column key as an unsigned 64-bit number, the way the C library's
 * conversion does: leading white space and a sign are taken, and trailing characters or overflow
 * give nothing.
 */
#include "models/syntax/composite_columns.h"

namespace corvane {

std::optional<std::uint64_t> parse_column_key(std::string_view key) {
  std::size_t p = 0;
  // White space of the C locale.
  while (p < key.size() && (key[p] == ' ' || (key[p] >= '\t' && key[p] <= '\r'))) ++p;
  bool negative = false;
  if (p < key.size() && (key[p] == '+' || key[p] == '-')) negative = key[p++] == '-';
  if (p == key.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; p < key.size(); ++p) {
    const char c = key[p];
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  // A minus sign wraps modulo 2^64, so "-1" gives 2^64 - 1.
  return negative ? std::uint64_t{0} - value : value;
}

}  // namespace corvane
