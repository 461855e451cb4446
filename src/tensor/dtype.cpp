/*
 * Maps the type ids found in weight files to block layouts, computes row sizes from them and
 * expands stored rows into floats. One table drives this: type_info rejects an id that is not in
 * it, while ggml_type_name can still name some of those for error texts. Plain float types count
 * as one-element blocks, so the same size arithmetic covers them.
 */
#include "tensor/dtype.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "tensor/blocks.hpp"

namespace murmurline::tensor {
namespace {

constexpr TypeInfo kTypes[] = {
    {DType::F32, 1, 4, "F32"},       {DType::F16, 1, 2, "F16"},
    {DType::Q4_0, 32, 18, "Q4_0"},   {DType::Q4_1, 32, 20, "Q4_1"},
    {DType::Q5_0, 32, 22, "Q5_0"},   {DType::Q5_1, 32, 24, "Q5_1"},
    {DType::Q8_0, 32, 34, "Q8_0"},   {DType::Q2_K, 256, 84, "Q2_K"},
    {DType::Q4_K, 256, 144, "Q4_K"}, {DType::Q5_K, 256, 176, "Q5_K"},
    {DType::Q6_K, 256, 210, "Q6_K"}, {DType::BF16, 1, 2, "BF16"},
};

}  // namespace

std::optional<TypeInfo> type_info(std::uint32_t ggml_type) {
  for (const auto& t : kTypes)
    if (static_cast<std::uint32_t>(t.type) == ggml_type) return t;
  return std::nullopt;
}

std::string ggml_type_name(std::uint32_t ggml_type) {
  if (auto t = type_info(ggml_type)) return t->name;
  static constexpr const char* kOther[] = {
      nullptr,   nullptr,  nullptr,   nullptr, "Q4_2",   "Q4_3",  nullptr, nullptr,
      nullptr,   "Q8_1",   nullptr,   "Q3_K",  nullptr,  nullptr, nullptr, "Q8_K",
      "IQ2_XXS", "IQ2_XS", "IQ3_XXS", "IQ1_S", "IQ4_NL", "IQ3_S", "IQ2_S", "IQ4_XS",
      "I8",      "I16",    "I32",     "I64",   "F64",    "IQ1_M"};
  // Indexed by type id, so position matters: id 11 gives "Q3_K". The null slots are ids that
  // kTypes has already answered above.
  if (ggml_type < std::size(kOther) && kOther[ggml_type]) return kOther[ggml_type];
  return fmt::format("type {}", ggml_type);
}

std::optional<std::size_t> row_bytes(DType t, std::uint64_t elems) {
  const TypeInfo info = type_info(t);
  if (elems % info.block_elems != 0) return std::nullopt;
  const std::uint64_t blocks = elems / info.block_elems;
  // Dividing the limit keeps the product below from wrapping. For Q4_0, 64 elements are 2 blocks
  // and 36 bytes, while 40 elements were refused above.
  if (blocks > std::numeric_limits<std::size_t>::max() / info.block_bytes) return std::nullopt;
  return static_cast<std::size_t>(blocks * info.block_bytes);
}

void dequantize_row(DType t, const std::uint8_t* src, float* dst, std::size_t n) {
  if (n == 0) return;
  switch (t) {
    case DType::F32:
      std::memcpy(dst, src, n * 4);
      return;
    case DType::F16:
      for (std::size_t i = 0; i < n; ++i) dst[i] = f16_to_f32(u16(src + 2 * i));
      return;
    case DType::BF16:
      for (std::size_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(u16(src + 2 * i));
      return;
    default:
      break;
  }
  const TypeInfo info = type_info(t);
  const BlockDecoder fn = block_decoder(t);
  if (!fn) return;
  // The division drops a remainder, which would leave the tail of dst unwritten, so n must be
  // whole blocks.
  for (std::size_t b = 0; b < n / info.block_elems; ++b)
    fn(src + b * info.block_bytes, dst + b * info.block_elems);
}

}  // namespace murmurline::tensor
