// AVX2/FMA/F16C versions of the fused kernels. Only the functions below are compiled for those
// instructions (a target pragma, not a flag for the whole unit), so nothing that the linker
// might share with other units — the standard library's inline functions — carries them.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "tensor/dot.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

#include "tensor/blocks.hpp"

namespace murmurline::tensor::avx2 {
namespace {

inline float half(const std::uint8_t* p) { return _cvtsh_ss(u16(p)); }

// Eight signed or unsigned bytes as floats.
inline __m256 i8x8(__m128i v) { return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v)); }
inline __m256 u8x8(__m128i v) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)); }

inline void q8_0_avx2(const std::uint8_t* b, float* y) {
  const __m256 d = _mm256_set1_ps(half(b));
  for (int g = 0; g < 4; ++g)
    _mm256_storeu_ps(
        y + 8 * g,
        _mm256_mul_ps(i8x8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 2 + 8 * g))), d));
}

// The 32 four-bit values of a block: element j < 16 in the low nibble of byte j, element
// j + 16 in its high nibble; `lo`/`hi` hold elements 0..15 and 16..31 as bytes.
inline void nibbles(const std::uint8_t* qs, __m128i& lo, __m128i& hi) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
  const __m128i m = _mm_set1_epi8(0x0F);
  lo = _mm_and_si128(v, m);
  hi = _mm_and_si128(_mm_srli_epi16(v, 4), m);
}

inline void q4_0_avx2(const std::uint8_t* b, float* y) {
  const __m256 d = _mm256_set1_ps(half(b));
  __m128i lo, hi;
  nibbles(b + 2, lo, hi);
  const __m128i eight = _mm_set1_epi8(8);
  lo = _mm_sub_epi8(lo, eight);
  hi = _mm_sub_epi8(hi, eight);
  _mm256_storeu_ps(y, _mm256_mul_ps(i8x8(lo), d));
  _mm256_storeu_ps(y + 8, _mm256_mul_ps(i8x8(_mm_srli_si128(lo, 8)), d));
  _mm256_storeu_ps(y + 16, _mm256_mul_ps(i8x8(hi), d));
  _mm256_storeu_ps(y + 24, _mm256_mul_ps(i8x8(_mm_srli_si128(hi, 8)), d));
}

inline void q4_1_avx2(const std::uint8_t* b, float* y) {
  const __m256 d = _mm256_set1_ps(half(b)), m = _mm256_set1_ps(half(b + 2));
  __m128i lo, hi;
  nibbles(b + 4, lo, hi);
  _mm256_storeu_ps(y, _mm256_add_ps(_mm256_mul_ps(u8x8(lo), d), m));
  _mm256_storeu_ps(y + 8, _mm256_add_ps(_mm256_mul_ps(u8x8(_mm_srli_si128(lo, 8)), d), m));
  _mm256_storeu_ps(y + 16, _mm256_add_ps(_mm256_mul_ps(u8x8(hi), d), m));
  _mm256_storeu_ps(y + 24, _mm256_add_ps(_mm256_mul_ps(u8x8(_mm_srli_si128(hi, 8)), d), m));
}

// Values 0..31 of a five-bit block: bit i of qh is the fifth bit of element i.
inline void five_bits(const std::uint8_t* qs, std::uint32_t qh, __m256i q[4]) {
  __m128i lo, hi;
  nibbles(qs, lo, hi);
  const __m256i bits = _mm256_set1_epi32(static_cast<int>(qh));
  const __m256i one = _mm256_set1_epi32(1);
  const __m128i parts[4] = {lo, _mm_srli_si128(lo, 8), hi, _mm_srli_si128(hi, 8)};
  for (int g = 0; g < 4; ++g) {
    const __m256i shift = _mm256_setr_epi32(8 * g, 8 * g + 1, 8 * g + 2, 8 * g + 3, 8 * g + 4,
                                            8 * g + 5, 8 * g + 6, 8 * g + 7);
    const __m256i high =
        _mm256_slli_epi32(_mm256_and_si256(_mm256_srlv_epi32(bits, shift), one), 4);
    q[g] = _mm256_or_si256(_mm256_cvtepu8_epi32(parts[g]), high);
  }
}

inline void q5_0_avx2(const std::uint8_t* b, float* y) {
  const __m256 d = _mm256_set1_ps(half(b));
  __m256i q[4];
  five_bits(b + 6, u32(b + 2), q);
  const __m256i sixteen = _mm256_set1_epi32(16);
  for (int g = 0; g < 4; ++g)
    _mm256_storeu_ps(y + 8 * g,
                     _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(q[g], sixteen)), d));
}

inline void q5_1_avx2(const std::uint8_t* b, float* y) {
  const __m256 d = _mm256_set1_ps(half(b)), m = _mm256_set1_ps(half(b + 2));
  __m256i q[4];
  five_bits(b + 8, u32(b + 4), q);
  for (int g = 0; g < 4; ++g)
    _mm256_storeu_ps(y + 8 * g, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(q[g]), d), m));
}

BlockDecoder decoder(DType t) {
  switch (t) {
    case DType::Q4_0:
      return q4_0_avx2;
    case DType::Q4_1:
      return q4_1_avx2;
    case DType::Q5_0:
      return q5_0_avx2;
    case DType::Q5_1:
      return q5_1_avx2;
    case DType::Q8_0:
      return q8_0_avx2;
    default:
      return block_decoder(t);  // the K types: plain loops, vectorised by the compiler here
  }
}

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

constexpr std::size_t kChunk = 256;
constexpr std::size_t kRowsAtOnce = 4;

}  // namespace

void unpack_row(DType t, const std::uint8_t* src, float* dst, std::size_t n) {
  switch (t) {
    case DType::F32:
      __builtin_memcpy(dst, src, n * 4);
      return;
    case DType::F16: {
      std::size_t i = 0;
      for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(
            dst + i,
            _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i))));
      for (; i < n; ++i) dst[i] = half(src + 2 * i);
      return;
    }
    case DType::BF16: {
      std::size_t i = 0;
      for (; i + 8 <= n; i += 8) {
        const __m256i v =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i)));
        _mm256_storeu_ps(dst + i, _mm256_castsi256_ps(_mm256_slli_epi32(v, 16)));
      }
      for (; i < n; ++i) dst[i] = bf16_to_f32(u16(src + 2 * i));
      return;
    }
    default:
      break;
  }
  const BlockDecoder fn = decoder(t);
  if (!fn) return;
  const TypeInfo info = type_info(t);
  for (std::size_t b = 0; b < n / info.block_elems; ++b)
    fn(src + b * info.block_bytes, dst + b * info.block_elems);
}

void dot_rows(DType t, const std::uint8_t* w, std::size_t cols, const float* x, std::size_t ldx,
              std::size_t nx, float* out) {
  const TypeInfo info = type_info(t);
  alignas(32) float buf[kChunk];
  for (std::size_t i0 = 0; i0 < nx; i0 += kRowsAtOnce) {
    const std::size_t rows = nx - i0 < kRowsAtOnce ? nx - i0 : kRowsAtOnce;
    // Two sums per activation row, so that consecutive FMAs do not wait on each other.
    __m256 acc[kRowsAtOnce][2];
    for (auto& a : acc) a[0] = a[1] = _mm256_setzero_ps();
    float tail[kRowsAtOnce] = {};
    for (std::size_t c = 0; c < cols; c += kChunk) {
      const std::size_t cnt = cols - c < kChunk ? cols - c : kChunk;
      const float* wf;
      if (t == DType::F32) {
        wf = reinterpret_cast<const float*>(w) + c;
      } else {
        avx2::unpack_row(t, w + c / info.block_elems * info.block_bytes, buf, cnt);
        wf = buf;
      }
      const std::size_t vec = cnt & ~std::size_t{15};
      for (std::size_t r = 0; r < rows; ++r) {
        const float* xr = x + (i0 + r) * ldx + c;
        __m256 a0 = acc[r][0], a1 = acc[r][1];
        for (std::size_t j = 0; j < vec; j += 16) {
          a0 = _mm256_fmadd_ps(_mm256_loadu_ps(wf + j), _mm256_loadu_ps(xr + j), a0);
          a1 = _mm256_fmadd_ps(_mm256_loadu_ps(wf + j + 8), _mm256_loadu_ps(xr + j + 8), a1);
        }
        acc[r][0] = a0;
        acc[r][1] = a1;
        for (std::size_t j = vec; j < cnt; ++j) tail[r] += wf[j] * xr[j];
      }
    }
    for (std::size_t r = 0; r < rows; ++r)
      out[i0 + r] = hsum(_mm256_add_ps(acc[r][0], acc[r][1])) + tail[r];
  }
}

namespace {
// e^x for x <= 0 to within a few units in the last place (a Cephes-style polynomial after
// splitting off the power of two); 0 below -87, where e^x is under the smallest normal float.
inline __m256 exp_nonpositive(__m256 x) {
  const __m256 tiny = _mm256_cmp_ps(x, _mm256_set1_ps(-87.0f), _CMP_LT_OQ);
  x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
  const __m256 fx = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
  __m256 y = _mm256_set1_ps(1.9875691500e-4f);
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
  y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
  const __m256i pow2 =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
  y = _mm256_mul_ps(y, _mm256_castsi256_ps(pow2));
  return _mm256_andnot_ps(tiny, y);
}
}  // namespace

bool softmax(float* x, std::size_t n) {
  if (n < 8) return false;
  __m256 mv = _mm256_loadu_ps(x);
  std::size_t i = 8;
  for (; i + 8 <= n; i += 8) mv = _mm256_max_ps(mv, _mm256_loadu_ps(x + i));
  __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(mv), _mm256_extractf128_ps(mv, 1));
  m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
  m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
  float mx = _mm_cvtss_f32(m4);
  for (; i < n; ++i) mx = x[i] > mx ? x[i] : mx;
  if (!(mx > -__builtin_inff())) return false;  // all -inf (or NaN): the plain version answers
  const __m256 m = _mm256_set1_ps(mx);
  __m256 sum = _mm256_setzero_ps();
  for (i = 0; i + 8 <= n; i += 8) {
    const __m256 e = exp_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(x + i), m));
    _mm256_storeu_ps(x + i, e);
    sum = _mm256_add_ps(sum, e);
  }
  double total = hsum(sum);
  for (; i < n; ++i) {
    x[i] = __builtin_expf(x[i] - mx);
    total += x[i];
  }
  const __m256 inv = _mm256_set1_ps(static_cast<float>(1.0 / total));
  for (i = 0; i + 8 <= n; i += 8)
    _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inv));
  for (; i < n; ++i) x[i] *= static_cast<float>(1.0 / total);
  return true;
}

}  // namespace murmurline::tensor::avx2

#pragma GCC pop_options
