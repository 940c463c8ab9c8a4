// Test entry points for model bundles and the model index, so that the bundles written by
// tests/python/fixtures/bundle_writer.py are opened by the engine's own reader, and its SHA-256
// is compared with hashlib.
#include <filesystem>
#include <string>

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>

#include "core/model_bundle.h"
#include "core/model_index.h"
#include "core/sha256.h"
#include "testing.h"

namespace nb = nanobind;

namespace corvane::testing {
namespace {

// Everything an opened bundle reports, as plain Python values.
nb::dict open_bundle(const std::filesystem::path& path, bool verify_checksums) {
  // Any exception the constructor throws reaches the Python caller, and no dict is built;
  // `verify_checksums` is passed on as given, and `checksums_verified` below reports what the
  // bundle says it did.
  const ModelBundle bundle(path, verify_checksums);
  nb::dict result;
  result["path"] = bundle.path().string();
  result["language"] = bundle.language();
  result["processor"] = bundle.processor();
  result["package"] = bundle.package();
  result["kestro_version"] = bundle.kestro_version();
  result["resources_version"] = bundle.resources_version();
  result["checksums_verified"] = bundle.checksums_verified();
  // Copies the assets into a Python bytes object, so the value stays usable after `bundle` is
  // destroyed when the function returns.
  result["assets"] = nb::bytes(bundle.assets().data(), bundle.assets().size());
  result["tensor_file_size"] = bundle.tensor_file_size();
  nb::list tensors;
  for (const TensorDescriptor& tensor : bundle.tensors()) {
    nb::dict entry;
    entry["name"] = tensor.name;
    entry["dtype"] = tensor.dtype;
    nb::list shape;
    for (const auto dimension : tensor.shape) shape.append(dimension);
    entry["shape"] = shape;
    entry["offset"] = tensor.offset;
    entry["nbytes"] = tensor.nbytes;
    entry["sha256"] = tensor.sha256;
    // The tensor's bytes are looked up by name and may be null; then the length is forced to 0, so
    // the entry gets empty bytes instead of a read of `nbytes` bytes from null.
    const std::byte* data = bundle.tensor_data(tensor.name);
    entry["data"] = nb::bytes(reinterpret_cast<const char*>(data), data ? tensor.nbytes : 0);
    tensors.append(entry);
  }
  result["tensors"] = tensors;
  nb::list artifacts;
  for (const ModelBundle::Artifact& artifact : bundle.artifacts()) {
    // One (path, contents) tuple per artifact, in the order `artifacts()` gives them; each file's
    // contents are copied into bytes.
    artifacts.append(nb::make_tuple(
        artifact.path, nb::bytes(reinterpret_cast<const char*>(artifact.file->data()), artifact.file->size())));
  }
  result["artifacts"] = artifacts;
  return result;
}

// Hashes exactly `size()` bytes, so zero bytes inside the data are hashed rather than ending it;
// the result is a hex string comparable with hashlib's `hexdigest()`.
std::string digest(nb::bytes data) { return sha256_hex(data.c_str(), data.size()); }

}  // namespace

void init_bundle_testing(nb::module_& m) {
  // `verify_checksums` has no default here, so Python callers must always pass it.
  m.def("open_bundle", &open_bundle, nb::arg("path"), nb::arg("verify_checksums"));
  m.def("sha256_hex", &digest, nb::arg("data"));
  m.def("resolve_bundle_path",
        [](const std::filesystem::path& model_dir, const std::string& resources_version,
           const std::string& language, const std::string& processor, const std::string& package) {
          return resolve_bundle_path(model_dir, resources_version, language, processor, package);
        },
        nb::arg("model_dir"), nb::arg("resources_version"), nb::arg("language"), nb::arg("processor"),
        nb::arg("package"));
}

}  // namespace corvane::testing
