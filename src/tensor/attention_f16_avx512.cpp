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
// How far ahead, in bytes, the pass of wider heads below asks for its rows (as the eight-row
// Q4_K kernel does, int8_avx512.cpp): a cross-attention head's 1500 keys are one stretch of
// 187.5 KiB at 64 values, its values another.
constexpr std::size_t kReadAhead = 8192;

// How far ahead of the key or value it reads the passes of heads of up to 128 values ask for
// their rows. In a head-major cache a head's keys follow one another and the next head's follow
// them, so the read-ahead runs on into those (in other layouts it only asks for lines it may not
// need). At one thread, 4 KiB took a large decoder's Q4_K step from 5.7-6.1 to 4.7-5.4 ms (a
// quarter of it is this attention) and its F16 step from 12.7 to 11.8 (3-8 KiB alike, 1-2 KiB
// less).
constexpr std::size_t kRowReadAhead = 4096;

inline void prefetch_ahead(const std::uint16_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(p) + kRowReadAhead, _MM_HINT_T0);
}

// Every cache line of a row of `bytes` bytes.
inline void prefetch_row(const std::uint16_t* row, std::size_t bytes) {
  const auto* p = reinterpret_cast<const char*>(row);
  const std::size_t skew = reinterpret_cast<std::uintptr_t>(p) % 64;
  for (std::size_t l = 0; l < bytes + skew; l += 64) _mm_prefetch(p - skew + l, _MM_HINT_T0);
}

// Sixteen half-precision values as floats.
inline __m512 h16(const std::uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// The scores of keys [0, keys - keys % 16) against a query of C vectors, sixteen keys at a time,
// their sixteen sums reduced together. The query stays in registers and each key's row is read
// whole before the next, so the reads run straight through the keys (read across sixteen rows
// a vector at a time, the pass was slower even with a read-ahead, and half as fast without it).
// Returns the first key not scored.
template <int C>
std::size_t scores_by_key(const float* qi, const std::uint16_t* k, std::size_t keys,
                          std::size_t ldk, float* scores) {
  __m512 qc[C];
  for (int c = 0; c < C; ++c) qc[c] = _mm512_loadu_ps(qi + 16 * c);
  std::size_t j = 0;
  for (; j + 16 <= keys; j += 16) {
    __m512 a[16];
    for (int e = 0; e < 16; ++e) {
      const std::uint16_t* kr = k + (j + e) * ldk;
      for (int c = 0; c < C; c += 2) prefetch_ahead(kr + 16 * c);  // a cache line per 2 vectors
      a[e] = _mm512_setzero_ps();
      for (int c = 0; c < C; ++c) a[e] = _mm512_fmadd_ps(qc[c], h16(kr + 16 * c), a[e]);
    }
    _mm512_storeu_ps(scores + j, reduce16(a));
  }
  return j;
}

// The score kernels by head width in vectors (1 to 8).
constexpr std::size_t (*kScoresByKey[])(const float*, const std::uint16_t*, std::size_t,
                                        std::size_t, float*) = {
    scores_by_key<1>, scores_by_key<2>, scores_by_key<3>, scores_by_key<4>,
    scores_by_key<5>, scores_by_key<6>, scores_by_key<7>, scores_by_key<8>};

// The weighted sum of G vectors of the values over every key, two keys at a time into two sets
// of sums, to keep more products in flight; with the sums' count fixed they stay in registers.
template <int G>
void weighted_values(const float* scores, const std::uint16_t* v, std::size_t keys, std::size_t ldk,
                     float* o) {
  __m512 acc[G], acc2[G];
  for (int g = 0; g < G; ++g) acc[g] = acc2[g] = _mm512_setzero_ps();
  std::size_t j = 0;
  for (; j + 2 <= keys; j += 2) {
    const __m512 p = _mm512_set1_ps(scores[j]), p2 = _mm512_set1_ps(scores[j + 1]);
    const std::uint16_t* vj = v + j * ldk;
    for (int g = 0; g < G; g += 2) {
      prefetch_ahead(vj + 16 * g);
      prefetch_ahead(vj + ldk + 16 * g);
    }
    for (int g = 0; g < G; ++g) {
      acc[g] = _mm512_fmadd_ps(p, h16(vj + 16 * g), acc[g]);
      acc2[g] = _mm512_fmadd_ps(p2, h16(vj + ldk + 16 * g), acc2[g]);
    }
  }
  for (; j < keys; ++j) {
    const __m512 p = _mm512_set1_ps(scores[j]);
    for (int g = 0; g < G; ++g) acc[g] = _mm512_fmadd_ps(p, h16(v + j * ldk + 16 * g), acc[g]);
  }
  for (int g = 0; g < G; ++g) _mm512_storeu_ps(o + 16 * g, _mm512_add_ps(acc[g], acc2[g]));
}

// The values' kernels by head width in vectors (1 to 4).
constexpr void (*kWeightedValues[])(const float*, const std::uint16_t*, std::size_t, std::size_t,
                                    float*) = {weighted_values<1>, weighted_values<2>,
                                               weighted_values<3>, weighted_values<4>};

}  // namespace

void attention_f16(const float* q, std::size_t nq, std::size_t ldq, const std::uint16_t* k,
                   const std::uint16_t* v, std::size_t m, std::size_t ldk, std::size_t dh,
                   const std::size_t* len, float* scores, float* out, std::size_t ldo) {
  if (dh % 16 != 0) {
    avx2::attention_f16(q, nq, ldq, k, v, m, ldk, dh, len, scores, out, ldo);
    return;
  }
  const std::size_t row_bytes = 2 * dh, ahead = (kReadAhead + row_bytes - 1) / row_bytes;
  for (std::size_t i = 0; i < nq; ++i) {
    const std::size_t keys = len ? len[i] : m;
    const float* qi = q + i * ldq;
    // Heads of up to 128 values read key by key; wider ones take the pass below.
    std::size_t j = dh >= 16 && dh <= 128 ? kScoresByKey[dh / 16 - 1](qi, k, keys, ldk, scores) : 0;
    // Wider heads: sixteen keys at a time, their sixteen sums reduced together; reading ahead,
    // the keys and then the first values.
    for (; j + 16 <= keys; j += 16) {
      for (std::size_t e = j + ahead; e < j + ahead + 16; ++e) {
        if (e < keys)
          prefetch_row(k + e * ldk, row_bytes);
        else if (e - keys < keys)
          prefetch_row(v + (e - keys) * ldk, row_bytes);
      }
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
    // Up to eight vectors (128 values) of the output at a time, over every key; up to four
    // (every head of up to 64 values, and the last part of a wider one) by weighted_values.
    for (std::size_t c0 = 0; c0 < dh; c0 += 128) {
      const std::size_t groups = (dh - c0 < 128 ? dh - c0 : 128) / 16;
      if (groups <= 4) {
        kWeightedValues[groups - 1](scores, v + c0, keys, ldk, o + c0);
        continue;
      }
      __m512 acc[8];
      for (auto& a : acc) a = _mm512_setzero_ps();
      for (std::size_t jj = 0; jj < keys; ++jj) {
        const __m512 p = _mm512_set1_ps(scores[jj]);
        const std::uint16_t* vj = v + jj * ldk + c0;
        for (std::size_t g = 0; g < groups; ++g)
          acc[g] = _mm512_fmadd_ps(p, h16(vj + 16 * g), acc[g]);
      }
      for (std::size_t g = 0; g < groups; ++g) _mm512_storeu_ps(o + c0 + 16 * g, acc[g]);
    }
  }
}

}  // namespace murmurline::tensor::avx512

#pragma GCC pop_options
