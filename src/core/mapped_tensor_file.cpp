/*
 * Opens a file read-only and maps the whole of it privately. Anything that is not a regular file,
 * or whose size does not fit in size_t, is refused. The descriptor stays open beside the mapping
 * until close(), which the destructor and every failure path call, so a half-built object leaves
 * no handle behind.
 */
#include "core/mapped_tensor_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "core/errors.h"

namespace corvane {

MappedTensorFile::MappedTensorFile(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a named pipe planted in a bundle from blocking the open; it is refused
  // below like every other file that is not a regular file.
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor_ < 0) throw ModelBundleError("cannot open tensor file: " + path.string());
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0 || status.st_size < 0) {
    close();
    throw ModelBundleError("cannot stat tensor file: " + path.string());
  }
  // Without the size_t check, a larger size would be cut short in the mmap length.
  if (!S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > std::numeric_limits<std::size_t>::max()) {
    close();
    throw ModelBundleError("cannot map tensor file: " + path.string());
  }
  size_ = static_cast<std::uint64_t>(status.st_size);
  // mmap refuses a zero length, so an empty file stays open but unmapped, with data() null.
  if (size_ == 0) return;
  void* mapping = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, descriptor_, 0);
  if (mapping == MAP_FAILED) {
    size_ = 0;
    close();
    throw ModelBundleError("cannot map tensor file: " + path.string());
  }
  data_ = static_cast<const std::byte*>(mapping);
}

MappedTensorFile::~MappedTensorFile() { close(); }

void MappedTensorFile::close() noexcept {
  if (data_ != nullptr) {
    ::munmap(const_cast<std::byte*>(data_), static_cast<std::size_t>(size_));
    data_ = nullptr;
  }
  size_ = 0;
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

std::unique_ptr<MappedTensorFile> make_mapped_tensor_file(const std::filesystem::path& path) {
  return std::make_unique<MappedTensorFile>(path);
}

}  // namespace corvane
