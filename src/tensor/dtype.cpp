#include "tensor/dtype.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace murmurline::tensor {
namespace {

constexpr TypeInfo kTypes[] = {
    {DType::F32, 1, 4, "F32"},      {DType::F16, 1, 2, "F16"},      {DType::Q4_0, 32, 18, "Q4_0"},
    {DType::Q4_1, 32, 20, "Q4_1"},  {DType::Q5_0, 32, 22, "Q5_0"},  {DType::Q5_1, 32, 24, "Q5_1"},
    {DType::Q8_0, 32, 34, "Q8_0"},  {DType::Q2_K, 256, 84, "Q2_K"}, {DType::Q4_K, 256, 144, "Q4_K"},
    {DType::Q5_K, 256, 176, "Q5_K"}, {DType::Q6_K, 256, 210, "Q6_K"}, {DType::BF16, 1, 2, "BF16"},
};

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
float h(const std::uint8_t* p) { return f16_to_f32(u16(p)); }

// The 6-bit scale and min of sub-block j of a Q4_K/Q5_K super-block.
void scale_min_k4(int j, const std::uint8_t* q, std::uint8_t& d, std::uint8_t& m) {
  if (j < 4) {
    d = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    d = static_cast<std::uint8_t>((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
    m = static_cast<std::uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
  }
}

void q4_0(const std::uint8_t* b, float* y) {
  const float d = h(b);
  const std::uint8_t* qs = b + 2;
  for (int j = 0; j < 16; ++j) {
    y[j] = static_cast<float>((qs[j] & 0xF) - 8) * d;
    y[j + 16] = static_cast<float>((qs[j] >> 4) - 8) * d;
  }
}
void q4_1(const std::uint8_t* b, float* y) {
  const float d = h(b), m = h(b + 2);
  const std::uint8_t* qs = b + 4;
  for (int j = 0; j < 16; ++j) {
    y[j] = static_cast<float>(qs[j] & 0xF) * d + m;
    y[j + 16] = static_cast<float>(qs[j] >> 4) * d + m;
  }
}
void q5_0(const std::uint8_t* b, float* y) {
  const float d = h(b);
  const std::uint32_t qh = u32(b + 2);
  const std::uint8_t* qs = b + 6;
  for (int j = 0; j < 16; ++j) {
    const int xh0 = static_cast<int>(((qh >> j) << 4) & 0x10);
    const int xh1 = static_cast<int>((qh >> (j + 12)) & 0x10);
    y[j] = static_cast<float>(((qs[j] & 0xF) | xh0) - 16) * d;
    y[j + 16] = static_cast<float>(((qs[j] >> 4) | xh1) - 16) * d;
  }
}
void q5_1(const std::uint8_t* b, float* y) {
  const float d = h(b), m = h(b + 2);
  const std::uint32_t qh = u32(b + 4);
  const std::uint8_t* qs = b + 8;
  for (int j = 0; j < 16; ++j) {
    const int xh0 = static_cast<int>(((qh >> j) << 4) & 0x10);
    const int xh1 = static_cast<int>((qh >> (j + 12)) & 0x10);
    y[j] = static_cast<float>((qs[j] & 0xF) | xh0) * d + m;
    y[j + 16] = static_cast<float>((qs[j] >> 4) | xh1) * d + m;
  }
}
void q8_0(const std::uint8_t* b, float* y) {
  const float d = h(b);
  for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(static_cast<std::int8_t>(b[2 + j])) * d;
}
void q2_k(const std::uint8_t* b, float* y) {
  const std::uint8_t* scales = b;
  const std::uint8_t* q = b + 16;
  const float d = h(b + 80), dmin = h(b + 82);
  int is = 0;
  for (int n = 0; n < 256; n += 128) {
    int shift = 0;
    for (int j = 0; j < 4; ++j) {
      std::uint8_t sc = scales[is++];
      float dl = d * static_cast<float>(sc & 0xF), ml = dmin * static_cast<float>(sc >> 4);
      for (int l = 0; l < 16; ++l) *y++ = dl * static_cast<float>((q[l] >> shift) & 3) - ml;
      sc = scales[is++];
      dl = d * static_cast<float>(sc & 0xF);
      ml = dmin * static_cast<float>(sc >> 4);
      for (int l = 0; l < 16; ++l) *y++ = dl * static_cast<float>((q[l + 16] >> shift) & 3) - ml;
      shift += 2;
    }
    q += 32;
  }
}
void q4_k(const std::uint8_t* b, float* y) {
  const float d = h(b), dmin = h(b + 2);
  const std::uint8_t* scales = b + 4;
  const std::uint8_t* q = b + 16;
  int is = 0;
  for (int j = 0; j < 256; j += 64) {
    std::uint8_t sc, m;
    scale_min_k4(is, scales, sc, m);
    const float d1 = d * sc, m1 = dmin * m;
    scale_min_k4(is + 1, scales, sc, m);
    const float d2 = d * sc, m2 = dmin * m;
    for (int l = 0; l < 32; ++l) *y++ = d1 * static_cast<float>(q[l] & 0xF) - m1;
    for (int l = 0; l < 32; ++l) *y++ = d2 * static_cast<float>(q[l] >> 4) - m2;
    q += 32;
    is += 2;
  }
}
void q5_k(const std::uint8_t* b, float* y) {
  const float d = h(b), dmin = h(b + 2);
  const std::uint8_t* scales = b + 4;
  const std::uint8_t* qh = b + 16;
  const std::uint8_t* ql = b + 48;
  int is = 0;
  std::uint8_t u1 = 1, u2 = 2;
  for (int j = 0; j < 256; j += 64) {
    std::uint8_t sc, m;
    scale_min_k4(is, scales, sc, m);
    const float d1 = d * sc, m1 = dmin * m;
    scale_min_k4(is + 1, scales, sc, m);
    const float d2 = d * sc, m2 = dmin * m;
    for (int l = 0; l < 32; ++l) *y++ = d1 * static_cast<float>((ql[l] & 0xF) + ((qh[l] & u1) ? 16 : 0)) - m1;
    for (int l = 0; l < 32; ++l) *y++ = d2 * static_cast<float>((ql[l] >> 4) + ((qh[l] & u2) ? 16 : 0)) - m2;
    ql += 32;
    is += 2;
    u1 = static_cast<std::uint8_t>(u1 << 2);
    u2 = static_cast<std::uint8_t>(u2 << 2);
  }
}
void q6_k(const std::uint8_t* b, float* y) {
  const std::uint8_t* ql = b;
  const std::uint8_t* qh = b + 128;
  const auto* sc = reinterpret_cast<const std::int8_t*>(b + 192);
  const float d = h(b + 208);
  for (int n = 0; n < 256; n += 128) {
    for (int l = 0; l < 32; ++l) {
      const int is = l / 16;
      const int q1 = ((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
      const int q2 = ((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
      const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
      const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
      y[l] = d * static_cast<float>(sc[is + 0]) * static_cast<float>(q1);
      y[l + 32] = d * static_cast<float>(sc[is + 2]) * static_cast<float>(q2);
      y[l + 64] = d * static_cast<float>(sc[is + 4]) * static_cast<float>(q3);
      y[l + 96] = d * static_cast<float>(sc[is + 6]) * static_cast<float>(q4);
    }
    y += 128;
    ql += 64;
    qh += 32;
    sc += 8;
  }
}
}  // namespace

std::optional<TypeInfo> type_info(std::uint32_t ggml_type) {
  for (const auto& t : kTypes)
    if (static_cast<std::uint32_t>(t.type) == ggml_type) return t;
  return std::nullopt;
}

std::string ggml_type_name(std::uint32_t ggml_type) {
  if (auto t = type_info(ggml_type)) return t->name;
  static constexpr const char* kOther[] = {nullptr, nullptr, nullptr, nullptr, "Q4_2", "Q4_3", nullptr,
                                           nullptr, nullptr, "Q8_1",  nullptr, "Q3_K", nullptr, nullptr,
                                           nullptr, "Q8_K", "IQ2_XXS", "IQ2_XS", "IQ3_XXS", "IQ1_S",
                                           "IQ4_NL", "IQ3_S", "IQ2_S", "IQ4_XS", "I8", "I16", "I32",
                                           "I64", "F64", "IQ1_M"};
  if (ggml_type < std::size(kOther) && kOther[ggml_type]) return kOther[ggml_type];
  return fmt::format("type {}", ggml_type);
}

std::optional<std::size_t> row_bytes(DType t, std::uint64_t elems) {
  const TypeInfo info = type_info(t);
  if (elems % info.block_elems != 0) return std::nullopt;
  const std::uint64_t blocks = elems / info.block_elems;
  if (blocks > std::numeric_limits<std::size_t>::max() / info.block_bytes) return std::nullopt;
  return static_cast<std::size_t>(blocks * info.block_bytes);
}

float f16_to_f32(std::uint16_t v) {
  const std::uint32_t sign = static_cast<std::uint32_t>(v & 0x8000) << 16;
  std::uint32_t exp = (v >> 10) & 0x1F;
  std::uint32_t mant = v & 0x3FF;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      exp = 127 - 15 + 1;
      while ((mant & 0x400) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FF;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void dequantize_row(DType t, const std::uint8_t* src, float* dst, std::size_t n) {
  if (n == 0) return;
  switch (t) {
    case DType::F32: std::memcpy(dst, src, n * 4); return;
    case DType::F16:
      for (std::size_t i = 0; i < n; ++i) dst[i] = f16_to_f32(u16(src + 2 * i));
      return;
    case DType::BF16:
      for (std::size_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(u16(src + 2 * i));
      return;
    default: break;
  }
  const TypeInfo info = type_info(t);
  void (*fn)(const std::uint8_t*, float*) = nullptr;
  switch (t) {
    case DType::Q4_0: fn = q4_0; break;
    case DType::Q4_1: fn = q4_1; break;
    case DType::Q5_0: fn = q5_0; break;
    case DType::Q5_1: fn = q5_1; break;
    case DType::Q8_0: fn = q8_0; break;
    case DType::Q2_K: fn = q2_k; break;
    case DType::Q4_K: fn = q4_k; break;
    case DType::Q5_K: fn = q5_k; break;
    case DType::Q6_K: fn = q6_k; break;
    default: return;
  }
  for (std::size_t b = 0; b < n / info.block_elems; ++b) fn(src + b * info.block_bytes, dst + b * info.block_elems);
}

}  // namespace murmurline::tensor
