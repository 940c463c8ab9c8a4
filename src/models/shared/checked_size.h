#pragma once

// Sizes computed from a bundle's configuration values and tensor shapes. Such values are only
// as trustworthy as the bundle, so sums and products are computed with overflow checks: a
// hostile value then ends in the loader's own refusal instead of a size that wrapped around.

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace corvane {

// a + b, or nothing when the sum does not fit.
inline std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// a * b, or nothing when the product does not fit.
inline std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// The sum of every term, or nothing when a partial sum does not fit.
inline std::optional<std::int64_t> checked_sum(std::initializer_list<std::int64_t> terms) {
  std::int64_t sum = 0;
  for (const std::int64_t term : terms) {
    const auto next = checked_add(sum, term);
    if (!next) return std::nullopt;
    sum = *next;
  }
  return sum;
}

}  // namespace corvane
