/*
 * Loads a model bundle directory. It parses manifest.json and checks its identity fields, reads
 * the assets text, and maps the tensor file and any artifact files. It then checks each tensor
 * descriptor's dtype, shape, alignment and byte range against the mapped file, and compares
 * SHA-256 digests last when asked. Impl runs these steps in its constructor and owns every loaded
 * value. A shared path names the file each step touches, so an escaping error gets a "file:
 * <path>" note. Accessors hand out views into Impl, including raw pointers into the mapping.
 */
#include "core/model_bundle.h"

#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/json.h"
#include "core/sha256.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json::as_array;
using json::as_integer;
using json::as_string;
using json::JsonValue;
using json::member;

constexpr std::string_view kBundleFormat = "corvane-model-bundle";

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }


// Name lookups by string_view without building a string.
struct NameHash {
  using is_transparent = void;
  // Hashes through std::hash<std::string_view>; together with std::equal_to<> this lets
  // positions.find take a string_view directly.
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

}  // namespace

// Holds every value the bundle loads. Its constructor does all loading and checking, so an Impl
// either exists complete or not at all.
struct ModelBundle::Impl {
  // `reading` names the file that each step reads, so that an error can say which it was.
  Impl(const fs::path& path, bool verify_checksums, fs::path& reading);

  void read_identity(const JsonValue& manifest);
  void read_tensor_file(const JsonValue& manifest, fs::path& reading);
  void read_artifacts(const JsonValue& manifest, fs::path& reading);
  void read_tensors(const JsonValue& manifest, std::uint64_t alignment);
  void read_tensor(const JsonValue& entry, const std::string& context, std::uint64_t alignment,
                   std::uint64_t file_size, std::uint64_t& previous_end);
  void verify(const JsonValue& manifest, fs::path& reading) const;
  std::size_t position_of(std::string_view name) const;

  fs::path root;
  // The files read, for the notes of errors.
  fs::path assets_file, tensor_file_path;
  // Parallel to artifacts: entry i is the full path of artifact i, which verify reads back for its
  // error note.
  std::vector<fs::path> artifact_files;
  std::string language, processor, package, kestro_version, resources_version;
  bool checksums_verified = false;
  std::string assets;
  std::vector<TensorDescriptor> tensors;
  // Maps a tensor name to its index in tensors. It is filled as each tensor is accepted, and it is
  // how duplicate names are rejected.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> positions;
  std::unique_ptr<MappedTensorFile> tensor_file;
  std::vector<Artifact> artifacts;
};

// root is made absolute first, so every later path and error note is absolute.
ModelBundle::Impl::Impl(const fs::path& path, bool verify_checksums, fs::path& reading)
    : root(fs::absolute(path)) {
  std::error_code error;
  const fs::file_status status = fs::status(root, error);
  // A missing path falls through to the directory check below; any other status failure is thrown
  // as a filesystem error.
  if (error && status.type() != fs::file_type::not_found)
    throw fs::filesystem_error("status", root, error);
  if (!fs::is_directory(status))
    throw ModelBundleError("model bundle is not a directory: " + root.string());

  const fs::path manifest_file = root / "manifest.json";
  // Set before each read so that the outer constructor can tag an escaping error with the right
  // file.
  reading = manifest_file;
  const JsonValue manifest = json::parse_json_file(manifest_file);
  read_identity(manifest);
  const std::int64_t alignment =
      read_nonnegative_int(&member(&manifest, "tensor_alignment", "manifest"),
                           "manifest.tensor_alignment");
  // x & (x - 1) clears the lowest set bit: 64 & 63 is 0 and passes, while 48 & 47 is 32 and fails.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0)
    throw ModelBundleError("tensor alignment must be a non-zero power of two");

  const JsonValue& assets_entry = member(&manifest, "assets", "manifest");
  assets_file = root / read_bundle_relative_path(&member(&assets_entry, "path", "manifest.assets"),
                                                 "manifest.assets.path");
  reading = assets_file;
  assets = json::read_json_file_text(assets_file);
  // The tensor file is mapped before read_tensors, which checks every range against its size;
  // reading returns to the manifest for the tensor entries.
  read_tensor_file(manifest, reading);
  read_artifacts(manifest, reading);
  reading = manifest_file;
  read_tensors(manifest, static_cast<std::uint64_t>(alignment));
  // Digests run last, once every range is known to lie inside the mapping. checksums_verified is
  // set only after all of them match.
  if (verify_checksums) {
    verify(manifest, reading);
    checksums_verified = true;
  }
}

void ModelBundle::Impl::read_identity(const JsonValue& manifest) {
  // Reads a required string key. A missing key is named against "manifest"; a wrong type gets its
  // full path as a note.
  const auto identity = [&manifest](std::string_view key) -> const std::string& {
    const JsonValue& value = member(&manifest, key, "manifest");
    return json::at_path("manifest." + std::string(key),
                   [&]() -> const std::string& { return as_string(&value, ""); });
  };
  if (identity("format") != kBundleFormat)
    throw ModelBundleError("unsupported model bundle format");
  const JsonValue& version = member(&manifest, "format_version", "manifest");
  if (json::at_path("manifest.format_version", [&] { return as_integer(&version, ""); }) != 1)
    throw ModelBundleError("unsupported model bundle version");
  if (identity("byte_order") != "little")
    throw ModelBundleError("only little-endian bundles are supported");
  language = identity("language");
  processor = identity("processor");
  package = identity("package");
  kestro_version = identity("kestro_version");
  resources_version = identity("resources_version");
}

void ModelBundle::Impl::read_tensor_file(const JsonValue& manifest, fs::path& reading) {
  // reading alternates between the manifest and the tensor file. A bad entry blames the manifest,
  // and an open failure or size mismatch blames the tensor file.
  reading = root / "manifest.json";
  const JsonValue& entry = member(&manifest, "tensor_file", "manifest");
  const fs::path relative =
      read_bundle_relative_path(&member(&entry, "path", "manifest.tensor_file"),
                                "manifest.tensor_file.path");
  tensor_file_path = root / relative;
  reading = tensor_file_path;
  tensor_file = make_mapped_tensor_file(tensor_file_path);
  reading = root / "manifest.json";
  const std::int64_t size =
      read_nonnegative_int(&member(&entry, "size", "manifest.tensor_file"),
                           "manifest.tensor_file.size");
  reading = tensor_file_path;
  // Compares the manifest's size with the size actually mapped, so a file changed since it was
  // recorded fails here.
  if (static_cast<std::uint64_t>(size) != tensor_file->size())
    throw ModelBundleError("tensor file size mismatch");
}

void ModelBundle::Impl::read_artifacts(const JsonValue& manifest, fs::path& reading) {
  // Artifacts are optional: without the key the bundle has none, but a key that is present must
  // hold an array.
  const JsonValue* entries = json::find_member(&manifest, "artifacts");
  if (!entries) return;
  const json::JsonArray& list = as_array(entries, "manifest.artifacts");
  artifacts.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string context = "manifest.artifacts[" + std::to_string(i) + "]";
    reading = root / "manifest.json";
    const JsonValue& path_value = member(&list[i], "path", context);
    const fs::path relative = read_bundle_relative_path(&path_value, context + ".path");
    Artifact artifact;
    // The raw manifest string is kept as the artifact's path, not the joined path; artifact_files
    // gets the full one.
    artifact.path = *path_value.if_string();
    reading = root / relative;
    artifact.file = make_mapped_tensor_file(reading);
    reading = root / "manifest.json";
    const std::int64_t size = read_nonnegative_int(&member(&list[i], "size", context), context + ".size");
    reading = root / relative;
    if (static_cast<std::uint64_t>(size) != artifact.file->size())
      throw ModelBundleError("artifact file size mismatch: " + in_quotes(artifact.path));
    reading = root / "manifest.json";
    // The digest is only stored here. verify compares it, and only when checksums are asked for.
    artifact.sha256 = as_string(&member(&list[i], "sha256", context), context + ".sha256");
    artifact_files.push_back(root / relative);
    artifacts.push_back(std::move(artifact));
  }
}

void ModelBundle::Impl::read_tensors(const JsonValue& manifest, std::uint64_t alignment) {
  const json::JsonArray& list =
      as_array(&member(&manifest, "tensors", "manifest"), "manifest.tensors");
  const std::uint64_t file_size = tensor_file->size();
  tensors.reserve(list.size());
  positions.reserve(list.size());
  // Tensors must appear in ascending offset order without overlap; previous_end carries the end of
  // the last accepted tensor from one call to the next.
  std::uint64_t previous_end = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string context = "manifest.tensors[" + std::to_string(i) + "]";
    read_tensor(list[i], context, alignment, file_size, previous_end);
  }
}

void ModelBundle::Impl::read_tensor(const JsonValue& entry, const std::string& context,
                                    std::uint64_t alignment, std::uint64_t file_size,
                                    std::uint64_t& previous_end) {
  // The entry's strings are named by the entry alone.
  const auto entry_string = [&](std::string_view key) -> const std::string& {
    const JsonValue& value = member(&entry, key, context);
    return json::at_path(context + "." + std::string(key),
                   [&]() -> const std::string& { return as_string(&value, context); });
  };
  {
    TensorDescriptor tensor;
    tensor.name = entry_string("name");
    tensor.dtype = entry_string("dtype");
    tensor.offset = static_cast<std::uint64_t>(
        read_nonnegative_int(&member(&entry, "offset", context), context + ".offset"));
    tensor.nbytes = static_cast<std::uint64_t>(
        read_nonnegative_int(&member(&entry, "nbytes", context), context + ".nbytes"));
    tensor.sha256 = entry_string("sha256");
    const std::string shape_context = context + ".shape";
    const json::JsonArray& shape = as_array(&member(&entry, "shape", context), shape_context);
    tensor.shape.reserve(shape.size());
    for (const JsonValue& dimension : shape) {
      const std::int64_t value =
          json::at_path(shape_context + "[" + std::to_string(tensor.shape.size()) + "]",
                  [&] { return as_integer(&dimension, shape_context); });
      if (value < 0) throw ModelBundleError("negative tensor dimension for " + in_quotes(tensor.name));
      tensor.shape.push_back(value);
    }

    if (tensor.offset % alignment != 0)
      throw ModelBundleError("misaligned tensor: " + in_quotes(tensor.name));
    // Comparing nbytes with file_size - offset, instead of offset + nbytes with file_size, cannot
    // overflow: with a file of 100 bytes, offset 96 and nbytes 8 fail because 8 > 4.
    if (tensor.offset < previous_end || tensor.offset > file_size ||
        tensor.nbytes > file_size - tensor.offset)
      throw ModelBundleError("invalid tensor range: " + in_quotes(tensor.name));
    // Multiplies the element size by every extent: float32 of shape [3, 5] needs 4 * 3 * 5 = 60
    // bytes. An empty shape gives one element.
    std::uint64_t bytes = tensor_dtype_size(tensor.dtype);
    for (const std::int64_t dimension : tensor.shape) {
      const auto extent = static_cast<std::uint64_t>(dimension);
      // The division test stops the product from wrapping. A zero extent skips it, and the product
      // stays zero from then on.
      if (extent != 0 && bytes > std::numeric_limits<std::uint64_t>::max() / extent)
        throw ModelBundleError("tensor size overflow: " + in_quotes(tensor.name));
      bytes *= extent;
    }
    if (bytes != tensor.nbytes)
      throw ModelBundleError("tensor byte size does not match dtype and shape: " + in_quotes(tensor.name));
    // The index is tensors.size() because the tensor is appended right after. A failed emplace
    // leaves the map unchanged.
    if (!positions.emplace(tensor.name, tensors.size()).second)
      throw ModelBundleError("duplicate tensor name: " + in_quotes(tensor.name));
    previous_end = tensor.offset + tensor.nbytes;
    tensors.push_back(std::move(tensor));
  }
}

// Digests compare exactly: the computed ones are lowercase, so an uppercase manifest digest
// never matches.
void ModelBundle::Impl::verify(const JsonValue& manifest, fs::path& reading) const {
  // Reads a stored digest from the manifest only now, so its type is checked only when verifying;
  // reading switches back to the manifest for this lookup.
  const auto recorded = [&](std::string_view key, std::string_view context) {
    reading = root / "manifest.json";
    const JsonValue& value = member(&member(&manifest, key, "manifest"), "sha256", context);
    return json::at_path(std::string(context) + ".sha256",
                   [&]() -> const std::string& { return as_string(&value, ""); });
  };
  const std::string& assets_digest = recorded("assets", "manifest.assets");
  reading = assets_file;
  if (assets_digest != sha256_hex(assets)) throw ModelBundleError("assets checksum mismatch");
  const std::byte* data = tensor_file->data();
  const std::string& tensor_file_digest = recorded("tensor_file", "manifest.tensor_file");
  reading = tensor_file_path;
  if (tensor_file_digest != sha256_hex(data, tensor_file->size()))
    throw ModelBundleError("tensor file checksum mismatch");
  for (const TensorDescriptor& tensor : tensors) {
    // An empty tensor file is not mapped, so data is null; the range check has then forced every
    // tensor's offset and nbytes to zero.
    const std::byte* first = data ? data + tensor.offset : nullptr;
    if (tensor.sha256 != sha256_hex(first, tensor.nbytes))
      throw ModelBundleError("tensor checksum mismatch: " + in_quotes(tensor.name));
  }
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    const Artifact& artifact = artifacts[i];
    reading = artifact_files[i];
    if (artifact.sha256 != sha256_hex(artifact.file->data(), artifact.file->size()))
      throw ModelBundleError("artifact checksum mismatch: " + in_quotes(artifact.path));
  }
}

std::size_t ModelBundle::Impl::position_of(std::string_view name) const {
  const auto found = positions.find(name);
  if (found == positions.end())
    throw ModelBundleError("tensor is not present in bundle: " + in_quotes(name));
  return found->second;
}

// Every error names the file it was reading in a note ("file: <path>"), so that in a pipeline of
// several bundles a checksum or size mismatch, or a parse error at some byte, says where.
ModelBundle::ModelBundle(const fs::path& path, bool verify_checksums) {
  // Held outside Impl because impl_ does not exist yet when Impl's constructor throws; the note
  // reads it afterwards.
  fs::path reading;
  try {
    try {
      impl_ = std::make_unique<Impl>(path, verify_checksums, reading);
    } catch (const json::JsonError& error) {
      throw_as<ModelBundleError>(error);
    }
  } catch (...) {
    // Empty only when the failure came before the manifest was reached: making root absolute,
    // reading its status, or the directory check. Those errors pass on unchanged.
    if (reading.empty()) throw;
    rethrow_with_note("file: " + reading.string());
  }
}

ModelBundle::~ModelBundle() = default;

const fs::path& ModelBundle::path() const { return impl_->root; }
const std::string& ModelBundle::language() const { return impl_->language; }
const std::string& ModelBundle::processor() const { return impl_->processor; }
const std::string& ModelBundle::package() const { return impl_->package; }
const std::string& ModelBundle::kestro_version() const { return impl_->kestro_version; }
const std::string& ModelBundle::resources_version() const { return impl_->resources_version; }
bool ModelBundle::checksums_verified() const { return impl_->checksums_verified; }
const std::string& ModelBundle::assets() const { return impl_->assets; }
const fs::path& ModelBundle::assets_path() const { return impl_->assets_file; }

// Parses the assets text kept at construction, not the file as it is now; a failure gets the
// assets file as a note.
json::JsonValue ModelBundle::parse_assets() const {
  return with_error_note([&] { return json::parse_json(impl_->assets); },
                         [&] { return "file: " + impl_->assets_file.string(); });
}
std::uint64_t ModelBundle::tensor_file_size() const { return impl_->tensor_file->size(); }
const std::vector<TensorDescriptor>& ModelBundle::tensors() const { return impl_->tensors; }
const std::vector<ModelBundle::Artifact>& ModelBundle::artifacts() const { return impl_->artifacts; }

std::vector<std::string> ModelBundle::tensor_names() const {
  std::vector<std::string> names;
  names.reserve(impl_->tensors.size());
  for (const TensorDescriptor& tensor : impl_->tensors) names.push_back(tensor.name);
  return names;
}

const TensorDescriptor& ModelBundle::tensor(std::string_view name) const {
  return impl_->tensors[impl_->position_of(name)];
}

const std::byte* ModelBundle::tensor_data(std::string_view name) const {
  const TensorDescriptor& tensor = impl_->tensors[impl_->position_of(name)];
  const std::byte* data = impl_->tensor_file->data();
  // Null when the tensor file is empty and unmapped; otherwise it points into the mapping that the
  // bundle owns.
  return data ? data + tensor.offset : nullptr;
}

fs::path read_bundle_relative_path(const json::JsonValue* value, std::string_view context) {
  const std::string& text = as_string(value, context);
  // Checked on the string itself so that a bundle means the same on every platform: a drive
  // prefix or a backslash root is refused on POSIX too, and '\' separates components here.
  const bool drive = text.size() >= 2 && text[1] == ':' &&
                     ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
  const fs::path path(text);
  if (text.empty() || text[0] == '/' || text[0] == '\\' || drive || path.has_root_name() ||
      path.has_root_directory())
    throw ModelBundleError("bundle path must be non-empty and relative at " + std::string(context));
  if (text.find('\0') != std::string::npos)
    throw ModelBundleError("bundle path may not contain a NUL byte at " + std::string(context));
  std::size_t start = 0;
  // Components are cut at both '/' and '\'. The <= reaches the last one, so "a/.." and "a\..\b"
  // are refused while "a/..." and "a//b" pass.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start) == "..")
      throw ModelBundleError("bundle path may not traverse parents at " + std::string(context));
    start = end + 1;
  }
  return path;
}

std::int64_t read_nonnegative_int(const json::JsonValue* value, std::string_view context) {
  const std::int64_t integer = as_integer(value, context);
  // Negative values are refused here, so callers may cast the result to an unsigned type.
  if (integer < 0)
    throw ModelBundleError("expected a non-negative integer at " + std::string(context));
  return integer;
}

std::size_t tensor_dtype_size(std::string_view dtype) {
  struct Entry {
    std::string_view name;
    std::size_t size;
  };
  // Bytes per element for each dtype name. A name must match exactly, so "Float32" is unsupported.
  static constexpr Entry kSizes[] = {
      {"bool", 1},     {"uint8", 1},     {"int8", 1},      {"float16", 2},   {"bfloat16", 2},
      {"int16", 2},    {"uint16", 2},    {"float32", 4},   {"int32", 4},     {"uint32", 4},
      {"float64", 8},  {"int64", 8},     {"uint64", 8},    {"complex64", 8}, {"complex128", 16},
  };
  for (const Entry& entry : kSizes)
    if (entry.name == dtype) return entry.size;
  throw ModelBundleError("unsupported tensor dtype: " + std::string(dtype));
}

}  // namespace corvane
