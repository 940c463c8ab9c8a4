// Text forms of documents and their parts: JSON text through Python's own json module (imported
// on every call, so that the host's module is the one used), the host's repr of the dict form,
// and CoNLL-U when a format specification begins with c or C.
#include <string_view>

#include "python/document_forms.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace corvane::python {

nb::str json_text(nb::handle dict_form, bool indented) {
  nb::object dumps = nb::module_::import_("json").attr("dumps");
  if (indented) return nb::str(dumps(dict_form, "indent"_a = 2, "ensure_ascii"_a = false));
  return nb::str(dumps(dict_form, "ensure_ascii"_a = false));
}

nb::str python_repr(nb::handle dict_form) { return nb::repr(dict_form); }

nb::str text_to_python(std::string_view text) { return nb::str(text.data(), text.size()); }

bool asks_for_conllu(std::string_view spec) {
  return !spec.empty() && (spec.front() == 'c' || spec.front() == 'C');
}

}  // namespace corvane::python
