// The AVX2/FMA/F16C half-precision attention and float-to-half conversion. As in dot_avx2.cpp,
// only the functions here carry those instructions (a target pragma), nothing shared with other
// units.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "tensor/dot.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

namespace murmurline::tensor::avx2 {
namespace {

// Folds eight lanes to four, then two, then one, adding the upper half to the lower each time.
inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Eight half-precision values as floats.
inline __m256 h8(const std::uint16_t* p) {
  // Reads 16 bytes with no alignment needed, so eight values must be present at `p`.
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace

void to_f16(const float* x, std::size_t n, std::uint16_t* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + i),
        _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  // The remaining zero to seven values use the same rounding as the blocks, so a result does not
  // depend on its position in the array.
  for (; i < n; ++i) out[i] = _cvtss_sh(x[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

void attention_f16(const float* q, std::size_t nq, std::size_t ldq, const std::uint16_t* k,
                   const std::uint16_t* v, std::size_t m, std::size_t ldk, std::size_t dh,
                   const std::size_t* len, float* scores, float* out, std::size_t ldo) {
  // The part of a row that fills whole vectors: for dh = 20 it is 16, and the last four elements
  // are handled one by one.
  const std::size_t vec = dh & ~std::size_t{7};
  for (std::size_t i = 0; i < nq; ++i) {
    const std::size_t keys = len ? len[i] : m;
    const float* qi = q + i * ldq;
    std::size_t j = 0;
    // Only for rows without a remainder, because the joint reduction below leaves no place for
    // scalar leftovers.
    if (vec == dh)
      // Eight keys at a time, their eight sums reduced together.
      for (; j + 8 <= keys; j += 8) {
        __m256 a[8];
        for (auto& e : a) e = _mm256_setzero_ps();
        for (std::size_t c = 0; c < dh; c += 8) {
          const __m256 qc = _mm256_loadu_ps(qi + c);
          for (int e = 0; e < 8; ++e) a[e] = _mm256_fmadd_ps(qc, h8(k + (j + e) * ldk + c), a[e]);
        }
        // hadd stays within each 128-bit half, so u0 holds the low-half sums of keys 0 to 3 in its
        // lower half and their high-half sums in its upper half; u1 does the same for keys 4 to 7.
        const __m256 u0 = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
        const __m256 u1 = _mm256_hadd_ps(_mm256_hadd_ps(a[4], a[5]), _mm256_hadd_ps(a[6], a[7]));
        // Selector 0x20 joins the two lower halves and 0x31 the two upper ones. Adding them
        // completes the eight scores in key order.
        _mm256_storeu_ps(scores + j, _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20),
                                                   _mm256_permute2f128_ps(u0, u1, 0x31)));
      }
    // Takes the keys left after the blocks, 3 of 19 for example, or all of them when dh is not a
    // multiple of 8.
    for (; j < keys; ++j) {
      const std::uint16_t* kj = k + j * ldk;
      __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
      std::size_t c = 0;
      // Two separate sums let the multiply-adds overlap instead of each waiting for the last. For
      // dh = 28 this runs once, the next loop once, and four elements remain.
      for (; c + 16 <= vec; c += 16) {
        a = _mm256_fmadd_ps(_mm256_loadu_ps(qi + c), h8(kj + c), a);
        b = _mm256_fmadd_ps(_mm256_loadu_ps(qi + c + 8), h8(kj + c + 8), b);
      }
      for (; c < vec; c += 8) a = _mm256_fmadd_ps(_mm256_loadu_ps(qi + c), h8(kj + c), a);
      float s = hsum(_mm256_add_ps(a, b));
      for (; c < dh; ++c) s += qi[c] * _cvtsh_ss(kj[c]);
      scores[j] = s;
    }
    // Has to come after all scores are stored and before the values are summed, since the loops
    // below read `scores` as weights.
    attention_softmax(KernelPath::Avx2, scores, keys);
    float* o = out + i * ldo;
    std::size_t c0 = 0;
    // Eight vectors (64 elements, a typical head) of the output at a time, over every key.
    for (; c0 < vec; c0 += 64) {
      // Both `vec` and c0 are multiples of 8, so the width is too: dh = 80 gives a block of 64,
      // then one of 16 that uses two of the eight sums.
      const std::size_t width = vec - c0 < 64 ? vec - c0 : 64;
      __m256 acc[8];
      for (auto& a : acc) a = _mm256_setzero_ps();
      for (std::size_t j = 0; j < keys; ++j) {
        const __m256 p = _mm256_set1_ps(scores[j]);
        const std::uint16_t* vj = v + j * ldk + c0;
        for (std::size_t g = 0; g < width / 8; ++g)
          acc[g] = _mm256_fmadd_ps(p, h8(vj + 8 * g), acc[g]);
      }
      // Written once after all keys, overwriting what was there; with no keys this stores zeros.
      for (std::size_t g = 0; g < width / 8; ++g) _mm256_storeu_ps(o + c0 + 8 * g, acc[g]);
    }
    // The columns past the last whole vector, each summed over the keys on its own.
    for (std::size_t c = vec; c < dh; ++c) {
      float s = 0.0f;
      for (std::size_t j = 0; j < keys; ++j) s += scores[j] * _cvtsh_ss(v[j * ldk + c]);
      o[c] = s;
    }
  }
}

}  // namespace murmurline::tensor::avx2

#pragma GCC pop_options
