#pragma once
// A read-only memory mapping of a whole file. Movable, not copyable; unmapped on destruction.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace murmurline::tensor {

class MappedFile {
 public:
  // Errors: "{path}: {system error text}".
  static std::expected<MappedFile, std::string> open(const std::filesystem::path& path);
  // A mapping of caller-owned bytes (fuzzing, tests): nothing is unmapped.
  static MappedFile borrow(std::span<const std::uint8_t> bytes);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile() = default;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool owned_ = false;
};

}  // namespace murmurline::tensor
