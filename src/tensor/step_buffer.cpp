/*
 * Maps anonymous memory for a buffer and owns it until destruction or a move, with large requests
 * trimmed to start on a 2 MiB boundary. size_ keeps the bytes asked for, while mapped_ keeps the
 * rounded length, which is what munmap() must be given. A buffer of 0 bytes maps nothing and has a
 * null data_, the state a moved-from buffer is left in too.
 */
#include "tensor/step_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace murmurline::tensor {
namespace {
constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
}  // namespace

StepBuffer::StepBuffer(std::size_t bytes) : size_(bytes) {
  if (bytes == 0) return;
  const bool huge = bytes >= kHuge;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  mapped_ = huge ? round_up(bytes, kHuge) : round_up(bytes, page);
  // One huge page more than needed, so that a 2 MiB boundary falls inside; the rest goes back.
  const std::size_t asked = huge ? mapped_ + kHuge : mapped_;
  void* p = ::mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::uint8_t*>(p);
  if (huge) {
    const auto at = reinterpret_cast<std::uintptr_t>(start);
    // For 5 MiB, mapped_ is 6 MiB and asked is 8 MiB. If the mapping starts at 3 MiB, aligned is 4
    // MiB: 1 MiB goes back in front and 8 - 1 - 6 = 1 MiB behind.
    auto* aligned = reinterpret_cast<std::uint8_t*>(round_up(at, kHuge));
    if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    const std::size_t tail = asked - static_cast<std::size_t>(aligned - start) - mapped_;
    if (tail) ::munmap(aligned + mapped_, tail);
    start = aligned;
    // Advice only: without it (or without huge pages) the memory is the same, in small pages.
    ::madvise(start, mapped_, MADV_HUGEPAGE);
  }
  data_ = start;
}

StepBuffer::StepBuffer(StepBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

StepBuffer& StepBuffer::operator=(StepBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

StepBuffer::~StepBuffer() {
  if (data_) ::munmap(data_, mapped_);
}

}  // namespace murmurline::tensor
