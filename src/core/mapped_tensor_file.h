#pragma once

// A read-only memory mapping of one whole file (a bundle's tensor file or an artifact). Tensors
// are viewed in place over the mapping, so it stays until the owner closes or destroys it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace corvane {

class MappedTensorFile {
 public:
  // Opens and maps the file. Throws ModelBundleError "cannot open tensor file: ", "cannot stat
  // tensor file: " or "cannot map tensor file: " followed by the path; a file that is not a
  // regular file (a directory, a device, a pipe) cannot be mapped.
  explicit MappedTensorFile(const std::filesystem::path& path);
  MappedTensorFile(const MappedTensorFile&) = delete;
  MappedTensorFile& operator=(const MappedTensorFile&) = delete;
  ~MappedTensorFile();

  // The first byte, or null for an empty file (which is not mapped).
  const std::byte* data() const { return data_; }
  std::uint64_t size() const { return size_; }
  // The open descriptor of the mapped file (-1 once closed). Another reader that must see the
  // very file that was mapped (and, when asked, hashed) opens it through this descriptor rather
  // than by its path, which may name another file by then.
  int descriptor() const { return descriptor_; }

  // Unmaps and closes; each handle is released once, so calling it again does nothing.
  void close() noexcept;

 private:
  const std::byte* data_ = nullptr;
  std::uint64_t size_ = 0;
  int descriptor_ = -1;
};

std::unique_ptr<MappedTensorFile> make_mapped_tensor_file(const std::filesystem::path& path);

}  // namespace corvane
