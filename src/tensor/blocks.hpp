/*
 * Turns one stored block of quantised weights into floats, 32 values for the Q4, Q5 and Q8 types
 * ending in _0 or _1 and 256 for the K types. Each decoder reads its half-precision scales through
 * h, rebuilds the packed integers and writes the scaled values in row order. No length is passed,
 * so the input must hold a whole block and the output must have room for all its values.
 * block_decoder picks the function for a type, and the caller steps from block to block.
 */
#pragma once
// Block decoders of GGUF's quantised types, shared by the portable conversion (dtype.cpp) and
// the AVX2 kernels (dot_avx2.cpp). Internal linkage on purpose: each unit compiles its own copy
// with its own instruction set, so the portable one never picks up AVX2 code.
#include <cstdint>

#include "tensor/dtype.hpp"

namespace murmurline::tensor {
namespace {

// Built byte by byte, low byte first, so p needs no alignment: bytes 0x00, 0x3C give 0x3C00,
// half-precision 1.0.
inline std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t u32(const std::uint8_t* p) {
  // Each byte is widened before its shift, since a byte of 128 or more shifted by 24 would not fit
  // a signed int.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline float h(const std::uint8_t* p) { return f16_to_f32(u16(p)); }

// The 6-bit scale and min of sub-block j of a Q4_K/Q5_K super-block.
inline void scale_min_k4(int j, const std::uint8_t* q, std::uint8_t& d, std::uint8_t& m) {
  if (j < 4) {
    d = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    // Sub-blocks 4 to 7 take their low four bits from bytes 8 to 11 and their top two from the
    // spare bits of bytes 0 to 7. For j = 5, q[9] = 0x3A and q[1] = 0x80 give d = 10 + 32 = 42.
    d = static_cast<std::uint8_t>((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
    m = static_cast<std::uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
  }
}

inline void q4_0(const std::uint8_t* b, float* y) {
  const float d = h(b);
  const std::uint8_t* qs = b + 2;
  for (int j = 0; j < 16; ++j) {
    // Subtracting 8 centres the nibble on -8..7: a stored 3 with d = 0.5 gives -2.5.
    y[j] = static_cast<float>((qs[j] & 0xF) - 8) * d;
    y[j + 16] = static_cast<float>((qs[j] >> 4) - 8) * d;
  }
}
inline void q4_1(const std::uint8_t* b, float* y) {
  const float d = h(b), m = h(b + 2);
  const std::uint8_t* qs = b + 4;
  for (int j = 0; j < 16; ++j) {
    // Nibbles stay unsigned here, and m, which is added, is the value of nibble 0.
    y[j] = static_cast<float>(qs[j] & 0xF) * d + m;
    y[j + 16] = static_cast<float>(qs[j] >> 4) * d + m;
  }
}
inline void q5_0(const std::uint8_t* b, float* y) {
  const float d = h(b);
  const std::uint32_t qh = u32(b + 2);
  const std::uint8_t* qs = b + 6;
  for (int j = 0; j < 16; ++j) {
    const int xh0 = static_cast<int>(((qh >> j) << 4) & 0x10);
    // Bit j + 16 of qh is the fifth bit of value j + 16; shifting by j + 12 lands it on 0x10
    // directly, as bit 19 does for j = 3.
    const int xh1 = static_cast<int>((qh >> (j + 12)) & 0x10);
    y[j] = static_cast<float>(((qs[j] & 0xF) | xh0) - 16) * d;
    y[j + 16] = static_cast<float>(((qs[j] >> 4) | xh1) - 16) * d;
  }
}
inline void q5_1(const std::uint8_t* b, float* y) {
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
inline void q8_0(const std::uint8_t* b, float* y) {
  const float d = h(b);
  // The signed cast matters: byte 0xFF is -1, not 255.
  for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(static_cast<std::int8_t>(b[2 + j])) * d;
}
inline void q2_k(const std::uint8_t* b, float* y) {
  const std::uint8_t* scales = b;
  const std::uint8_t* q = b + 16;
  const float d = h(b + 80), dmin = h(b + 82);
  int is = 0;
  for (int n = 0; n < 256; n += 128) {
    int shift = 0;
    for (int j = 0; j < 4; ++j) {
      std::uint8_t sc = scales[is++];
      float dl = d * static_cast<float>(sc & 0xF), ml = dmin * static_cast<float>(sc >> 4);
      // Each pass takes two bits from all 32 bytes of the group, so neighbouring values sit in
      // neighbouring bytes: value 40 is bits 2 and 3 of byte 8.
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
inline void q4_k(const std::uint8_t* b, float* y) {
  const float d = h(b), dmin = h(b + 2);
  const std::uint8_t* scales = b + 4;
  const std::uint8_t* q = b + 16;
  int is = 0;
  for (int j = 0; j < 256; j += 64) {
    std::uint8_t sc, m;
    scale_min_k4(is, scales, sc, m);
    // Computed before the next scale_min_k4 call, which overwrites sc and m.
    const float d1 = d * sc, m1 = dmin * m;
    scale_min_k4(is + 1, scales, sc, m);
    const float d2 = d * sc, m2 = dmin * m;
    // Low nibbles of 32 bytes form one sub-block and high nibbles the next, so value 70 is the low
    // nibble of byte 38, in sub-block 2.
    for (int l = 0; l < 32; ++l) *y++ = d1 * static_cast<float>(q[l] & 0xF) - m1;
    for (int l = 0; l < 32; ++l) *y++ = d2 * static_cast<float>(q[l] >> 4) - m2;
    q += 32;
    is += 2;
  }
}
inline void q5_k(const std::uint8_t* b, float* y) {
  const float d = h(b), dmin = h(b + 2);
  const std::uint8_t* scales = b + 4;
  const std::uint8_t* qh = b + 16;
  const std::uint8_t* ql = b + 48;
  int is = 0;
  // Masks for the fifth bits: qh stays put for the whole block while the masks move up two bits
  // per pass, 1 and 2 first, 64 and 128 last.
  std::uint8_t u1 = 1, u2 = 2;
  for (int j = 0; j < 256; j += 64) {
    std::uint8_t sc, m;
    scale_min_k4(is, scales, sc, m);
    const float d1 = d * sc, m1 = dmin * m;
    scale_min_k4(is + 1, scales, sc, m);
    const float d2 = d * sc, m2 = dmin * m;
    for (int l = 0; l < 32; ++l)
      *y++ = d1 * static_cast<float>((ql[l] & 0xF) + ((qh[l] & u1) ? 16 : 0)) - m1;
    for (int l = 0; l < 32; ++l)
      *y++ = d2 * static_cast<float>((ql[l] >> 4) + ((qh[l] & u2) ? 16 : 0)) - m2;
    ql += 32;
    is += 2;
    u1 = static_cast<std::uint8_t>(u1 << 2);
    u2 = static_cast<std::uint8_t>(u2 << 2);
  }
}
inline void q6_k(const std::uint8_t* b, float* y) {
  const std::uint8_t* ql = b;
  const std::uint8_t* qh = b + 128;
  const auto* sc = reinterpret_cast<const std::int8_t*>(b + 192);
  const float d = h(b + 208);
  for (int n = 0; n < 256; n += 128) {
    for (int l = 0; l < 32; ++l) {
      const int is = l / 16;
      // Four low bits from ql and two high bits from qh make 0..63, shifted to -32..31: nibble 5
      // with high bits 2 gives 37 - 32 = 5.
      const int q1 = ((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
      const int q2 = ((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
      const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
      const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
      // The scale product comes first, the same order as in q6_k_avx2, so both round alike. Each
      // signed scale covers 16 values.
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

using BlockDecoder = void (*)(const std::uint8_t*, float*);
// The decoder of one block of a block-quantised type; nothing for F32, F16 and BF16.
inline BlockDecoder block_decoder(DType t) {
  switch (t) {
    case DType::Q4_0:
      return q4_0;
    case DType::Q4_1:
      return q4_1;
    case DType::Q5_0:
      return q5_0;
    case DType::Q5_1:
      return q5_1;
    case DType::Q8_0:
      return q8_0;
    case DType::Q2_K:
      return q2_k;
    case DType::Q4_K:
      return q4_k;
    case DType::Q5_K:
      return q5_k;
    case DType::Q6_K:
      return q6_k;
    default:
      // Callers test for null before use, as avx2::unpack_row does.
      return nullptr;
  }
}

}  // namespace
}  // namespace murmurline::tensor
