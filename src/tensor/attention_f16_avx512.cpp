// The AVX-512 half-precision attention, sixteen values per instruction. As in dot_avx2.cpp, only
// the functions here carry those instructions (a target pragma), nothing shared with other units.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "tensor/dot.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512dq,avx512vl,avx512vnni")
// GCC 12's own half-to-float and 256-to-512-bit intrinsics start from an "undefined" register
// that its uninitialised-value analyses then report; the lanes in question are always overwritten.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace murmurline::tensor::avx512 {
namespace {

// The 16 sums of a[0..15], each over its 16 lanes, in order.
inline __m512 reduce16(const __m512 a[16]) {
  __m512 b[8], c[4], d[2];
  for (int e = 0; e < 8; ++e)
    b[e] = _mm512_add_ps(_mm512_unpacklo_ps(a[2 * e], a[2 * e + 1]),
                         _mm512_unpackhi_ps(a[2 * e], a[2 * e + 1]));
  for (int e = 0; e < 4; ++e) {
    const __m512d x = _mm512_castps_pd(b[2 * e]), y = _mm512_castps_pd(b[2 * e + 1]);
    c[e] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(x, y)),
                         _mm512_castpd_ps(_mm512_unpackhi_pd(x, y)));
  }
  for (int e = 0; e < 2; ++e)
    d[e] = _mm512_add_ps(_mm512_shuffle_f32x4(c[2 * e], c[2 * e + 1], 0x88),
                         _mm512_shuffle_f32x4(c[2 * e], c[2 * e + 1], 0xDD));
  return _mm512_add_ps(_mm512_shuffle_f32x4(d[0], d[1], 0x88),
                       _mm512_shuffle_f32x4(d[0], d[1], 0xDD));
}
// Sixteen half-precision values as floats.
inline __m512 h16(const std::uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

}  // namespace

void attention_f16(const float* q, std::size_t nq, std::size_t ldq, const std::uint16_t* k,
                   const std::uint16_t* v, std::size_t m, std::size_t ldk, std::size_t dh,
                   const std::size_t* len, float* scores, float* out, std::size_t ldo) {
  if (dh % 16 != 0) {
    avx2::attention_f16(q, nq, ldq, k, v, m, ldk, dh, len, scores, out, ldo);
    return;
  }
  for (std::size_t i = 0; i < nq; ++i) {
    const std::size_t keys = len ? len[i] : m;
    const float* qi = q + i * ldq;
    std::size_t j = 0;
    // Sixteen keys at a time, their sixteen sums reduced together.
    for (; j + 16 <= keys; j += 16) {
      __m512 a[16];
      for (auto& e : a) e = _mm512_setzero_ps();
      for (std::size_t c = 0; c < dh; c += 16) {
        const __m512 qc = _mm512_loadu_ps(qi + c);
        for (int e = 0; e < 16; ++e) a[e] = _mm512_fmadd_ps(qc, h16(k + (j + e) * ldk + c), a[e]);
      }
      _mm512_storeu_ps(scores + j, reduce16(a));
    }
    for (; j < keys; ++j) {
      const std::uint16_t* kj = k + j * ldk;
      __m512 a = _mm512_setzero_ps();
      for (std::size_t c = 0; c < dh; c += 16)
        a = _mm512_fmadd_ps(_mm512_loadu_ps(qi + c), h16(kj + c), a);
      scores[j] = _mm512_reduce_add_ps(a);
    }
    attention_softmax(KernelPath::Avx2, scores, keys);
    float* o = out + i * ldo;
    // Up to eight vectors (128 values) of the output at a time, over every key; heads of up to
    // 64 values take two keys at a time into two sets of sums, to keep more products in flight.
    for (std::size_t c0 = 0; c0 < dh; c0 += 128) {
      const std::size_t groups = (dh - c0 < 128 ? dh - c0 : 128) / 16;
      __m512 acc[8], acc2[8];
      for (std::size_t g = 0; g < 8; ++g) acc[g] = acc2[g] = _mm512_setzero_ps();
      std::size_t jj = 0;
      if (groups <= 4)
        for (; jj + 2 <= keys; jj += 2) {
          const __m512 p = _mm512_set1_ps(scores[jj]), p2 = _mm512_set1_ps(scores[jj + 1]);
          const std::uint16_t* vj = v + jj * ldk + c0;
          for (std::size_t g = 0; g < groups; ++g) {
            acc[g] = _mm512_fmadd_ps(p, h16(vj + 16 * g), acc[g]);
            acc2[g] = _mm512_fmadd_ps(p2, h16(vj + ldk + 16 * g), acc2[g]);
          }
        }
      for (; jj < keys; ++jj) {
        const __m512 p = _mm512_set1_ps(scores[jj]);
        const std::uint16_t* vj = v + jj * ldk + c0;
        for (std::size_t g = 0; g < groups; ++g)
          acc[g] = _mm512_fmadd_ps(p, h16(vj + 16 * g), acc[g]);
      }
      for (std::size_t g = 0; g < groups; ++g)
        _mm512_storeu_ps(o + c0 + 16 * g, _mm512_add_ps(acc[g], acc2[g]));
    }
  }
}

}  // namespace murmurline::tensor::avx512

#pragma GCC pop_options
