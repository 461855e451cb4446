/*
 * Maps a regular file read-only and hands out its bytes as one span, with failures returned as
 * text that carries the path. open() makes mappings that own their memory, borrow() wraps bytes
 * the caller must keep alive, and owned_ tells the two apart when an object is destroyed or
 * assigned over. A move empties its source, so a mapping is not unmapped twice.
 */
#include "tensor/mapped_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "murmur_base/text.hpp"

namespace murmurline::tensor {
namespace {
std::string sys_error(const std::filesystem::path& path, int err) {
  return path.string() + ": " + murmur::base::os_error_text(err);
}
}  // namespace

std::expected<MappedFile, std::string> MappedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so the code is saved first.
    const int err = errno;
    ::close(fd);
    return std::unexpected(sys_error(path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(sys_error(path, EISDIR));
  }
  MappedFile f;
  f.size_ = static_cast<std::size_t>(st.st_size);
  // mmap() rejects a length of 0, so an empty file succeeds with a null pointer, size 0 and
  // nothing to unmap.
  if (f.size_ > 0) {
    void* p = ::mmap(nullptr, f.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(sys_error(path, err));
    }
    // The mapping stays valid after the descriptor is closed below.
    f.data_ = static_cast<const std::uint8_t*>(p);
    f.owned_ = true;
  }
  ::close(fd);
  return f;
}

MappedFile MappedFile::borrow(std::span<const std::uint8_t> bytes) {
  MappedFile f;
  f.data_ = bytes.data();
  f.size_ = bytes.size();
  return f;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      owned_(std::exchange(other.owned_, false)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (owned_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (owned_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace murmurline::tensor
