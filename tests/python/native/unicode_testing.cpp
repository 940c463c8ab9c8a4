// Test entry points for the Unicode helpers, which the public module does not expose: the
// case functions are compared with Python's str methods over the whole code space.
#include <string>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/unicode_case.h"
#include "core/utf8.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

// For each code point of `text`, one byte: bit 0 unicode_islower, bit 1 unicode_isupper of the
// code point on its own.
nb::bytes case_flags(const std::string& text) {
  std::string flags;
  {
    nb::gil_scoped_release release;
    std::string one;
    for (const char32_t code_point : decode_utf8(text)) {
      one.clear();
      append_utf8(code_point, one);
      flags.push_back(static_cast<char>((unicode_islower(one) ? 1 : 0) | (unicode_isupper(one) ? 2 : 0)));
    }
  }
  return nb::bytes(flags.data(), flags.size());
}

std::vector<std::string> normalize_each(std::vector<std::string> texts) {
  nb::gil_scoped_release release;
  for (auto& text : texts) text = normalize_nfkc_casefold(text);
  return texts;
}

}  // namespace

void init_unicode_testing(nb::module_& m) {
  m.def("unicode_lower", [](const std::string& text) { return unicode_lower(text); });
  m.def("unicode_upper", [](const std::string& text) { return unicode_upper(text); });
  m.def("unicode_case_flags", &case_flags);
  m.def("normalize_nfkc_casefold_each", &normalize_each);
}

}  // namespace corvane::testing
