#pragma once

// A model bundle: a directory with manifest.json, an assets JSON file, one tensor file holding
// every tensor back to back, and optional artifact files. Opening validates the manifest key by
// key, maps the tensor file and the artifacts read-only, checks every tensor's place, size and
// alignment, and on request verifies SHA-256 checksums. Model files are untrusted: no manifest
// value can make the bundle read outside a mapped file, overflow an integer or name a file
// outside the bundle directory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json_value.h"
#include "core/mapped_tensor_file.h"

namespace corvane {

// One tensor of the manifest: its place in the tensor file and what it holds.
struct TensorDescriptor {
  std::string name;
  std::string dtype;
  std::vector<std::int64_t> shape;  // no dimension negative; no dimensions: a scalar
  std::uint64_t offset = 0;         // bytes from the start of the tensor file
  std::uint64_t nbytes = 0;
  std::string sha256;  // as written in the manifest
};

class ModelBundle {
 public:
  struct Artifact {
    std::string path;  // bundle-relative, as written in the manifest
    std::string sha256;
    std::unique_ptr<MappedTensorFile> file;
  };

  // Opens and validates the bundle directory; with `verify_checksums`, also compares the
  // SHA-256 of the assets text, the tensor file, each tensor and each artifact with the
  // manifest. Throws ModelBundleError (JSON errors arrive as ModelBundleError with the same
  // text); failing to make the path absolute or to read its status throws
  // std::filesystem::filesystem_error.
  ModelBundle(const std::filesystem::path& path, bool verify_checksums);
  ModelBundle(const ModelBundle&) = delete;
  ModelBundle& operator=(const ModelBundle&) = delete;
  ~ModelBundle();

  const std::filesystem::path& path() const;  // the bundle directory, absolute
  const std::string& language() const;
  const std::string& processor() const;
  const std::string& package() const;
  const std::string& kestro_version() const;
  const std::string& resources_version() const;
  bool checksums_verified() const;

  // The assets file's whole text, unparsed.
  const std::string& assets() const;
  // The assets text parsed; a parse error names the assets file in a note. Throws JsonError.
  json::JsonValue parse_assets() const;
  // The assets file, absolute.
  const std::filesystem::path& assets_path() const;

  std::uint64_t tensor_file_size() const;
  std::vector<std::string> tensor_names() const;  // in manifest order
  const std::vector<TensorDescriptor>& tensors() const;  // in manifest order
  const std::vector<Artifact>& artifacts() const;        // in manifest order

  // The descriptor of that name; "tensor is not present in bundle: '<name>'" otherwise.
  const TensorDescriptor& tensor(std::string_view name) const;
  // The tensor's first byte inside the mapped tensor file (null only in an empty file).
  const std::byte* tensor_data(std::string_view name) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A manifest or index path string as a path relative to its directory: a non-string fails with
// the JSON reader's type error; an empty path, an absolute one, one with a drive prefix or a
// leading backslash fails with "bundle path must be non-empty and relative at <context>", one
// with a ".." component (separated by '/' or '\') with "bundle path may not traverse parents at
// <context>", and one holding a NUL byte (which the file system would cut short) with "bundle
// path may not contain a NUL byte at <context>". The same rule holds on every platform.
std::filesystem::path read_bundle_relative_path(const json::JsonValue* value,
                                                std::string_view context);

// The integer, or "expected a non-negative integer at <context>" when it is negative.
std::int64_t read_nonnegative_int(const json::JsonValue* value, std::string_view context);

// Bytes per element of a bundle dtype; "unsupported tensor dtype: <dtype>" otherwise.
std::size_t tensor_dtype_size(std::string_view dtype);

}  // namespace corvane
