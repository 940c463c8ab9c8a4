#include "core/unicode_case.h"

#include <algorithm>
#include <span>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include "core/unicode_case_tables.h"
#include "core/utf8.h"

namespace corvane {
namespace {

// One mapping routine for both directions: the pair table first, then the special table (the
// two never share a code point), else the code point itself.
std::string map_case(std::string_view text, std::span<const detail::CaseMappingPair> pairs,
                     std::span<const detail::CaseMappingSpecial> specials) {
  std::string out;
  out.reserve(text.size());
  // Decoding the whole input first means malformed input yields no partial output.
  for (const char32_t code_point : decode_utf8(text)) {
    const auto pair = std::lower_bound(
        pairs.begin(), pairs.end(), code_point,
        [](const detail::CaseMappingPair& entry, char32_t value) { return entry.code_point < value; });
    if (pair != pairs.end() && pair->code_point == code_point) {
      append_utf8(pair->mapping, out);
      continue;
    }
    const auto special = std::lower_bound(
        specials.begin(), specials.end(), code_point,
        [](const detail::CaseMappingSpecial& entry, char32_t value) { return entry.code_point < value; });
    if (special != specials.end() && special->code_point == code_point) {
      for (std::uint8_t i = 0; i < special->length; ++i) append_utf8(special->mapping[i], out);
      continue;
    }
    append_utf8(code_point, out);
  }
  return out;
}

// One predicate routine for both cases: the first cased code point outside `case_ranges`
// decides false; otherwise the text must have had a cased code point at all.
bool has_only_case(std::string_view text, std::span<const CodePointRange> case_ranges) {
  const auto cased = detail::cased_ranges();
  bool seen = false;
  for (const char32_t code_point : decode_utf8(text)) {
    if (!in_code_point_ranges(cased, code_point)) continue;
    if (!in_code_point_ranges(case_ranges, code_point)) return false;
    seen = true;
  }
  return seen;
}

[[noreturn]] void throw_icu_failure(const char* what, UErrorCode status) {
  throw std::runtime_error(std::string(what) + u_errorName(status));
}

const icu::Normalizer2& icu_normalizer(bool compatibility) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = compatibility ? icu::Normalizer2::getNFKCInstance(status)
                                                     : icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) {
    throw_icu_failure(compatibility ? "ICU could not initialize the NFKC normalizer: "
                                    : "ICU could not initialize the NFC normalizer: ",
                      U_FAILURE(status) ? status : U_INTERNAL_PROGRAM_ERROR);
  }
  return *normalizer;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  return map_case(text, detail::lowercase_pairs(), detail::lowercase_specials());
}

std::string unicode_upper(std::string_view text) {
  return map_case(text, detail::uppercase_pairs(), detail::uppercase_specials());
}

bool unicode_islower(std::string_view text) {
  return has_only_case(text, detail::lowercase_ranges());
}

bool unicode_isupper(std::string_view text) {
  return has_only_case(text, detail::uppercase_ranges());
}

std::string normalize_nfkc_casefold(std::string_view text) {
  const icu::Normalizer2& nfkc = icu_normalizer(true);
  const icu::Normalizer2& nfc = icu_normalizer(false);
  // ICU measures strings in 32-bit signed lengths; a longer text would be silently truncated.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("text is too long for ICU normalization");
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString folded = nfkc.normalize(input, status);
  if (U_FAILURE(status)) throw_icu_failure("ICU NFKC normalization failed: ", status);
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  icu::UnicodeString composed = nfc.normalize(folded, status);
  if (U_FAILURE(status)) throw_icu_failure("ICU NFC normalization failed: ", status);
  std::string out;
  out.reserve(static_cast<std::size_t>(folded.length()));
  composed.toUTF8String(out);
  return out;
}

}  // namespace corvane
