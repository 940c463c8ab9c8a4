// Pipeline. The constructor reads `processors` and `package` itself (a comma list or a list of
// names; a package name or a mapping of names per processor), keeps the interpreter lock while
// the processors load, and the processing calls release it.
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/pipeline.h"
#include "processors/builtin_processors.h"
#include "python/bindings.h"
#include "python/processing_calls.h"

namespace nb = nanobind;

namespace corvane::python {

namespace {

// The UTF-8 text of a str (or str subclass) that the argument `name` gave; a str without one (a
// lone surrogate) is a bad cast.
std::string utf8_of_str(nb::handle text, std::string_view name) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    raise_bad_cast(place_note(name, why_not_str(text)));
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// White space as the C locale counts it: space, TAB, LF, VT, FF and CR, and nothing else.
bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string> parse_processor_list(nb::handle processors) {
  if (processors.is_none()) return {};
  if (PyUnicode_Check(processors.ptr())) {
    const std::string text = utf8_of_str(processors, "processors");
    std::vector<std::string> names;
    std::size_t begin = 0;
    while (begin <= text.size()) {
      std::size_t comma = text.find(',', begin);
      if (comma == std::string::npos) comma = text.size();
      std::string_view piece(text.data() + begin, comma - begin);
      while (!piece.empty() && is_c_space(piece.front())) piece.remove_prefix(1);
      while (!piece.empty() && is_c_space(piece.back())) piece.remove_suffix(1);
      if (!piece.empty()) names.emplace_back(piece);
      begin = comma + 1;
    }
    return names;
  }
  // Names given as a list are used exactly as they come; the pipeline checks them.
  std::vector<std::string> names;
  if (!nb::try_cast(processors, names, true))
    raise_bad_cast(str_list_note("processors", processors).value_or(std::string()));
  return names;
}

[[noreturn]] void raise_bad_mapping() {
  throw nb::type_error("package mapping processor names and package names must be strings");
}

// A mapping is read through its items() one by one: any item that is not a pair of str, or
// items that cannot be read at all, end in the same TypeError.
std::map<std::string, std::string> read_package_mapping(nb::handle package) {
  nb::object items = nb::steal(PyObject_CallMethod(package.ptr(), "items", nullptr));
  if (!items.is_valid()) {
    PyErr_Clear();
    raise_bad_mapping();
  }
  nb::object iterator = nb::steal(PyObject_GetIter(items.ptr()));
  if (!iterator.is_valid()) {
    PyErr_Clear();
    raise_bad_mapping();
  }
  std::map<std::string, std::string> packages;
  while (true) {
    nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
    if (!item.is_valid()) {
      if (PyErr_Occurred()) {
        PyErr_Clear();
        raise_bad_mapping();
      }
      return packages;
    }
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) raise_bad_mapping();
    nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
    nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
    if (!PyUnicode_Check(key.ptr()) || !PyUnicode_Check(value.ptr())) raise_bad_mapping();
    std::string name;
    std::string package_name;
    if (!nb::try_cast(key, name, false) || !nb::try_cast(value, package_name, false))
      raise_bad_mapping();
    packages.insert_or_assign(std::move(name), std::move(package_name));
  }
}

void construct_pipeline(Pipeline* self, std::string lang, nb::handle processors,
                        nb::handle package, std::optional<std::filesystem::path> model_dir,
                        std::string resources_version, bool verify_model_checksums,
                        std::vector<std::string> langid_lang_subset) {
  std::vector<std::string> names = parse_processor_list(processors);
  if (PyUnicode_Check(package.ptr())) {
    new (self) Pipeline(Pipeline::from_package_name(
        builtin_processor_factory(), std::move(lang), std::move(names), utf8_of_str(package, "package"),
        std::move(model_dir), std::move(resources_version), verify_model_checksums,
        std::move(langid_lang_subset)));
    return;
  }
  nb::object mapping_class = nb::module_::import_("collections.abc").attr("Mapping");
  const int is_mapping = PyObject_IsInstance(package.ptr(), mapping_class.ptr());
  if (is_mapping < 0) nb::raise_python_error();
  if (is_mapping == 0)
    throw nb::type_error("package must be a string or mapping from processor names to package names");
  new (self) Pipeline(Pipeline::from_package_mapping(
      builtin_processor_factory(), std::move(lang), std::move(names),
      read_package_mapping(package), std::move(model_dir), std::move(resources_version),
      verify_model_checksums, std::move(langid_lang_subset)));
}

}  // namespace

void init_pipeline(nb::module_& m) {
  nb::class_<Pipeline>(m, "Pipeline")
      .def("__init__", &construct_pipeline, nb::arg("lang"),
           nb::arg("processors").none() = "tokenize,mwt,pos,lemma,depparse",
           nb::arg("package").none() = "default", nb::arg("model_dir").none() = nb::none(),
           nb::arg("resources_version") = "1.14.0", nb::arg("verify_model_checksums") = false,
           nb::arg("langid_lang_subset") = std::vector<std::string>())
      .def_prop_ro("lang", &Pipeline::lang)
      .def_prop_ro("package",
                   [](const Pipeline& p) -> nb::object {
                     if (p.package_is_mapping()) return nb::cast(p.packages());
                     return nb::cast(p.package());
                   })
      .def_prop_ro("model_dir", &Pipeline::model_dir)
      .def_prop_ro("resources_version", &Pipeline::resources_version)
      .def_prop_ro("processors", [](const Pipeline& p) { return p.processors(); })
      // The overloads in registration order: within each name a text, a document, a list of
      // texts, a list of documents.
      .def("process", &process_one<Pipeline, std::string>, ReleasesLock())
      .def("process", &process_one<Pipeline, Document>, ReleasesLock())
      .def("process", &process_list<Pipeline, std::string>, ReleasesLock())
      .def("process", &process_list<Pipeline, Document>, ReleasesLock())
      .def("__call__", &process_one<Pipeline, std::string>, ReleasesLock())
      .def("bulk_process", &process_list<Pipeline, std::string>, ReleasesLock())
      .def("bulk_process", &process_list<Pipeline, Document>, ReleasesLock())
      .def("process_many", &process_list<Pipeline, std::string>, ReleasesLock())
      .def("process_many", &process_list<Pipeline, Document>, ReleasesLock())
      .def("__call__", &process_one<Pipeline, Document>, ReleasesLock())
      .def("__call__", &process_list<Pipeline, std::string>, ReleasesLock())
      .def("__call__", &process_list<Pipeline, Document>, ReleasesLock())
      .def("__repr__", [](const Pipeline& p) {
        return "<Pipeline lang=" + p.lang() +
               " processors=" + std::to_string(p.processors().size()) + ">";
      });
}

}  // namespace corvane::python
