#pragma once
// What the AVX2 and AVX-512 integer kernels (int8_avx2.cpp, int8_avx512.cpp) share. Include it
// after the unit's target pragma: internal linkage on purpose, as in blocks.hpp, so each unit
// compiles its own copy with its own instruction set.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace murmurline::tensor {
namespace {

// Calls step.template operator()<R>(i) over rows [0, n): R = 4 at every fourth row, then
// once with R = 3, 2 or 1 for the rest, so each kernel is instantiated for those four counts.
template <class Step>
inline void in_runs_of_four(std::size_t n, Step&& step) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) step.template operator()<4>(i);
  switch (n - i) {
    case 3:
      step.template operator()<3>(i);
      break;
    case 2:
      step.template operator()<2>(i);
      break;
    case 1:
      step.template operator()<1>(i);
      break;
    default:
      break;
  }
}

// The eight 6-bit scales (bytes 0..7) and mins (bytes 8..15) of a Q4_K super-block from its
// 12 packed bytes, four at a time (scale_min_k4 unpacks the same, one at a time).
inline __m128i k4_scales_mins(const std::uint8_t* q) {
  std::uint32_t u[4];
  std::memcpy(u, q, 12);
  constexpr std::uint32_t low6 = 0x3F3F3F3F, low4 = 0x0F0F0F0F, low2 = 0x03030303;
  u[3] = ((u[2] >> 4) & low4) | (((u[1] >> 6) & low2) << 4);
  const std::uint32_t mins_low = u[1] & low6;
  u[1] = (u[2] & low4) | (((u[0] >> 6) & low2) << 4);
  u[2] = mins_low;
  u[0] &= low6;
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
}
// The sum of the eight mins (bytes 8..15 of k4_scales_mins) times the activations' sums of 32.
inline __m128i k4_min_products(__m128i scales_mins, const std::int16_t* sums32) {
  return _mm_madd_epi16(_mm_cvtepu8_epi16(_mm_srli_si128(scales_mins, 8)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums32)));
}
inline float hsum128(__m128 v) {
  v = _mm_add_ps(v, _mm_movehl_ps(v, v));
  v = _mm_add_ss(v, _mm_movehdup_ps(v));
  return _mm_cvtss_f32(v);
}

}  // namespace
}  // namespace murmurline::tensor
