// The portable half-precision attention and float-to-half conversion, and the choice between
// them and the vector versions (attention_f16_avx2.cpp, attention_f16_avx512.cpp).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tensor/dot.hpp"
#include "tensor/kernels.hpp"

namespace murmurline::tensor {
namespace {

// Works on the bit pattern, one value range at a time, rounding to nearest with ties to even. The
// sign is set aside first and joined to each result.
std::uint16_t f32_to_f16(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000;
  const std::uint32_t abs = x & 0x7FFFFFFF;
  // Infinity keeps an empty mantissa; a NaN gets the 0x200 bit so it stays a NaN, and its payload
  // is dropped.
  if (abs >= 0x7F800000)
    return static_cast<std::uint16_t>(sign | 0x7C00 | (abs > 0x7F800000 ? 0x200 : 0));
  // 0x477FF000 is 65520, halfway between the largest half, 65504, and 65536; the tie goes to
  // infinity.
  if (abs >= 0x477FF000)
    return static_cast<std::uint16_t>(sign | 0x7C00);  // rounds past the largest half
  if (abs < 0x38800000) {
    // Below the smallest normal half: a multiple of 2^-24, rounded to nearest even.
    const float v = std::nearbyint(std::fabs(f) * 16777216.0f);
    // Rounding can reach 1024, which is 0x400, the bit pattern of the smallest normal half, so the
    // carry needs no special case.
    return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(v));
  }
  // Subtracting 0x38000000 moves the exponent bias from 127 to 15: 1.0f, 0x3F800000, becomes
  // 0x3C00. `mant` holds the 13 bits that are cut off, and 0x1000 is exactly half a step.
  const std::uint32_t mant = abs & 0x1FFF, base = (abs - 0x38000000) >> 13;
  const std::uint32_t up = mant > 0x1000 || (mant == 0x1000 && (base & 1)) ? 1 : 0;
  // A carry out of the mantissa moves into the exponent, as 0x3BFF + 1 = 0x3C00. It cannot reach
  // infinity, since those inputs returned above.
  return static_cast<std::uint16_t>(sign | (base + up));
}

// Takes each query's dot product with its keys, turns the scores into weights, then sums the
// values by weight. `scores` is scratch space reused for each query and needs room for the largest
// key count. Keys and values share the row stride `ldk`.
void attention_f16_portable(const float* q, std::size_t nq, std::size_t ldq, const std::uint16_t* k,
                            const std::uint16_t* v, std::size_t m, std::size_t ldk, std::size_t dh,
                            const std::size_t* len, float* scores, float* out, std::size_t ldo) {
  for (std::size_t i = 0; i < nq; ++i) {
    // A null `len` gives each query all `m` keys; otherwise query i sees only the first len[i].
    const std::size_t keys = len ? len[i] : m;
    const float* qi = q + i * ldq;
    for (std::size_t j = 0; j < keys; ++j) {
      float s = 0.0f;
      for (std::size_t c = 0; c < dh; ++c) s += qi[c] * f16_to_f32(k[j * ldk + c]);
      scores[j] = s;
    }
    softmax(scores, keys);
    float* o = out + i * ldo;
    // Cleared first because the sums accumulate in place; with no keys the row stays zero.
    for (std::size_t c = 0; c < dh; ++c) o[c] = 0.0f;
    for (std::size_t j = 0; j < keys; ++j)
      for (std::size_t c = 0; c < dh; ++c) o[c] += scores[j] * f16_to_f32(v[j * ldk + c]);
  }
}

}  // namespace

// The caller must pass a path the processor supports, as nothing is checked here.
void attention_f16(KernelPath p, const float* q, std::size_t nq, std::size_t ldq,
                   const std::uint16_t* k, const std::uint16_t* v, std::size_t m, std::size_t ldk,
                   std::size_t dh, const std::size_t* len, float* scores, float* out,
                   std::size_t ldo) {
  if (p == KernelPath::Avx512)
    avx512::attention_f16(q, nq, ldq, k, v, m, ldk, dh, len, scores, out, ldo);
  else if (p == KernelPath::Avx2)
    avx2::attention_f16(q, nq, ldq, k, v, m, ldk, dh, len, scores, out, ldo);
  else
    attention_f16_portable(q, nq, ldq, k, v, m, ldk, dh, len, scores, out, ldo);
}

void to_f16(KernelPath p, const float* x, std::size_t n, std::uint16_t* out) {
  // Avx512 takes the AVX2 routine too, so both vector paths share one conversion.
  if (p != KernelPath::Portable) {
    avx2::to_f16(x, n, out);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = f32_to_f16(x[i]);
}

}  // namespace murmurline::tensor
