#pragma once
// Memory for the large arrays that every decoder step streams through (the interleaved weight
// rows, the cross-attention keys and values): zeroed, page-aligned, and from 2 MiB on placed on
// 2 MiB boundaries and offered to the kernel for transparent huge pages (MADV_HUGEPAGE, which
// the common "madvise" setting grants only to memory that asks for it). A step reads some
// hundred megabytes once each; in 4 KiB pages that is a TLB miss, and under virtualisation a
// two-level page walk, every 4 KiB, where a 2 MiB page needs one per 512 of them. Where huge
// pages are not granted the buffer is plain memory.
#include <cstddef>
#include <cstdint>

namespace murmurline::tensor {

class StepBuffer {
 public:
  StepBuffer() = default;
  // Throws std::bad_alloc when the memory cannot be mapped.
  explicit StepBuffer(std::size_t bytes);
  StepBuffer(StepBuffer&& other) noexcept;
  StepBuffer& operator=(StepBuffer&& other) noexcept;
  StepBuffer(const StepBuffer&) = delete;
  StepBuffer& operator=(const StepBuffer&) = delete;
  ~StepBuffer();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  template <typename T>
  T* as() const {
    return reinterpret_cast<T*>(data_);
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0, mapped_ = 0;
};

}  // namespace murmurline::tensor
