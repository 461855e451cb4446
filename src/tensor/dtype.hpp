#pragma once
// Element types of the weight files and their conversion to 32-bit floats.
//
// GGUF's block-quantised types store a row as blocks of `block_elems` elements in
// `block_bytes` bytes each; a row's length must be a multiple of the block size.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "murmur_base/half.hpp"

namespace murmurline::tensor {

// Values are GGUF's type ids.
enum class DType : std::uint32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  Q2_K = 10,
  Q4_K = 12,
  Q5_K = 13,
  Q6_K = 14,
  BF16 = 30,
};

struct TypeInfo {
  DType type;
  std::size_t block_elems;
  std::size_t block_bytes;
  const char* name;
};

// Known and convertible types only.
std::optional<TypeInfo> type_info(std::uint32_t ggml_type);
inline TypeInfo type_info(DType t) { return *type_info(static_cast<std::uint32_t>(t)); }
// GGUF's name of a type id ("Q3_K", "type 99" when unknown), for error texts.
std::string ggml_type_name(std::uint32_t ggml_type);

// Bytes of `elems` elements of type `t`, or nothing when `elems` is not a whole number of
// blocks or the size would overflow.
std::optional<std::size_t> row_bytes(DType t, std::uint64_t elems);

inline float f16_to_f32(std::uint16_t h) { return murmur::base::half_to_float(h); }
inline float bf16_to_f32(std::uint16_t h) {
  const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
  float f;
  __builtin_memcpy(&f, &bits, 4);
  return f;
}

// Converts `n` elements (a whole number of blocks) starting at `src` to floats.
void dequantize_row(DType t, const std::uint8_t* src, float* dst, std::size_t n);

}  // namespace murmurline::tensor
