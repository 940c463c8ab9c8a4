// The sequence views and their iterators. A sequence object holds one view by value; slicing and
// reversal make new views without copying elements, and an element object is made only when it
// is asked for.
#include <cstdint>
#include <string>

#include <nanobind/stl/string.h>

#include "core/document.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace corvane::python {

namespace {

template <typename View, typename Element>
void bind_sequence(nb::module_& m, const char* iterator_name, const char* sequence_name) {
  using Iterator = ViewIterator<View>;
  nb::class_<Iterator>(m, iterator_name)
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", [](Iterator& iterator) {
        auto element = iterator.next();
        if (!element) throw nb::stop_iteration();
        return std::move(*element);
      });

  const std::string repr_prefix = std::string("<corvane.") + sequence_name + " length=";
  nb::class_<View>(m, sequence_name)
      .def("__len__", &View::size)
      .def("__getitem__", [](const View& view, std::int64_t index) { return view.at(index); })
      .def("__getitem__",
           [](const View& view, nb::slice slice) {
             // Python's own slice resolution against the length; a step of 0 raises there.
             const auto [start, stop, step, length] = slice.compute(view.size());
             (void)stop;
             return view.slice(start, step, length);
           })
      .def("__iter__", [](const View& view) { return view.iter(); })
      .def("__reversed__", [](const View& view) { return view.reversed().iter(); })
      .def("__contains__", [](const View& view, const Element& element) {
        return view.contains(element);
      })
      .def("__repr__", [repr_prefix](const View& view) {
        return repr_prefix + std::to_string(view.size()) + ">";
      });
}

}  // namespace

void init_sequences(nb::module_& m) {
  bind_sequence<SentenceSequence, Sentence>(m, "_SentenceIterator", "SentenceSequence");
  bind_sequence<TokenSequence, Token>(m, "_TokenIterator", "TokenSequence");
  bind_sequence<WordSequence, Word>(m, "_WordIterator", "WordSequence");
  bind_sequence<SpanSequence, Span>(m, "_SpanIterator", "SpanSequence");
  bind_sequence<TreeSequence, ConstituencyTree>(m, "_TreeIterator", "TreeSequence");
}

}  // namespace corvane::python
