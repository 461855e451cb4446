// AVX2 (and, for the integer products, AVX-512 VNNI/BW/VL) versions of the 8-bit activation
// products and of the half-precision attention. As in dot_avx2.cpp, only the functions here
// carry those instructions (target pragmas), nothing shared with other units.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tensor/dot.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

#include "tensor/blocks.hpp"

namespace murmurline::tensor::avx2 {
namespace {

inline float half(const std::uint8_t* p) { return _cvtsh_ss(u16(p)); }

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
inline int hsum_i32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 1));
  return _mm_cvtsi128_si32(s);
}
inline float hmax(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_movehdup_ps(m));
  return _mm_cvtss_f32(m);
}
inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
// Eight half-precision values as floats.
inline __m256 h8(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The largest magnitude of n (a multiple of 8) floats.
inline float abs_max(const float* x, int n) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 m = _mm256_setzero_ps();
  for (int i = 0; i < n; i += 8)
    m = _mm256_max_ps(m, _mm256_andnot_ps(sign, _mm256_loadu_ps(x + i)));
  return hmax(m);
}

// 32 floats times `id`, rounded to nearest even (the default rounding mode), as bytes in order;
// `sums` gets the integers' sums of elements 0..15 and 16..31.
inline __m256i quantize32(const float* x, __m256 id, int sums[2]) {
  __m256i v[4];
  for (int g = 0; g < 4; ++g)
    v[g] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 8 * g), id));
  sums[0] = hsum_i32(_mm256_add_epi32(v[0], v[1]));
  sums[1] = hsum_i32(_mm256_add_epi32(v[2], v[3]));
  const __m256i b =
      _mm256_packs_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
  return _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The 32 four-bit values of a 32-element block as bytes in element order (element j < 16 in
// the low nibble of byte j, j + 16 in its high nibble).
inline __m256i nibbles32(const std::uint8_t* qs) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
  const __m128i m = _mm_set1_epi8(0x0F);
  return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(v, 4), m), _mm_and_si128(v, m));
}
// 0x10 in byte j where bit j of `bits` is set, else 0.
inline __m256i bit_bytes(std::uint32_t bits) {
  const __m256i v =
      _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)),
                          _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                           2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i m = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(v, m), m), _mm256_set1_epi8(0x10));
}

// Sums of u8 x s8 products: 8 lanes of int32, each of four adjacent byte pairs.
inline __m256i dot_u8s8(__m256i u, __m256i s) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1));
}
// The same, each pair of 16-bit products scaled by the 16-bit `scale` of its lane.
inline __m256i dot_u8s8_scaled(__m256i u, __m256i s, __m256i scale) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), scale);
}

// One row's blocks of 32 against R activation rows.
template <int R>
void dot32(DType t, const std::uint8_t* w, std::size_t blocks, std::size_t bytes,
           const Q8Block* const* x, float* out) {
  __m256 acc[R];
  float corr[R] = {};
  for (auto& a : acc) a = _mm256_setzero_ps();
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* wb = w + b * bytes;
    const float dw = half(wb);
    if (t == DType::Q8_0) {
      const __m256i q = load32(wb + 2), aq = _mm256_sign_epi8(q, q);
      for (int r = 0; r < R; ++r) {
        const Q8Block& xb = x[r][b];
        const __m256i p = dot_u8s8(aq, _mm256_sign_epi8(load32(xb.q), q));
        acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(dw * xb.d), _mm256_cvtepi32_ps(p), acc[r]);
      }
    } else {
      // Q4_0 (values 0..15, offset 8) and Q5_0 (0..31, offset 16): unsigned bytes, and the
      // offset times the activations' sum taken off after.
      __m256i u;
      int offset;
      if (t == DType::Q4_0) {
        u = nibbles32(wb + 2);
        offset = 8;
      } else {
        u = _mm256_or_si256(nibbles32(wb + 6), bit_bytes(u32(wb + 2)));
        offset = 16;
      }
      for (int r = 0; r < R; ++r) {
        const Q8Block& xb = x[r][b];
        const float scale = dw * xb.d;
        acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(scale),
                                 _mm256_cvtepi32_ps(dot_u8s8(u, load32(xb.q))), acc[r]);
        corr[r] += scale * static_cast<float>(offset * xb.sum);
      }
    }
  }
  for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]) - corr[r];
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

template <int R>
void dot_q4_k(const std::uint8_t* w, std::size_t blocks, const Q8KBlock* const* x, float* out) {
  __m256 acc[R];
  __m128 corr[R];
  for (auto& c : corr) c = _mm_setzero_ps();
  for (auto& a : acc) a = _mm256_setzero_ps();
  const __m256i low = _mm256_set1_epi8(0x0F);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* wb = w + b * 144;
    const float d = half(wb), dmin = half(wb + 2);
    const __m128i sm = k4_scales_mins(wb + 4);
    alignas(16) std::uint8_t sc[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(sc), sm);
    __m256i q[8], scale[8];
    for (int j = 0; j < 4; ++j) {
      const __m256i v = load32(wb + 16 + 32 * j);
      q[2 * j] = _mm256_and_si256(v, low);
      q[2 * j + 1] = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
    }
    for (int j = 0; j < 8; ++j) scale[j] = _mm256_set1_epi16(sc[j]);
    for (int r = 0; r < R; ++r) {
      const Q8KBlock& xb = x[r][b];
      __m256i s = _mm256_setzero_si256();
      for (int j = 0; j < 8; ++j)
        s = _mm256_add_epi32(s, dot_u8s8_scaled(q[j], load32(xb.q + 32 * j), scale[j]));
      acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(d * xb.d), _mm256_cvtepi32_ps(s), acc[r]);
      corr[r] = _mm_fmadd_ps(_mm_set1_ps(dmin * xb.d),
                             _mm_cvtepi32_ps(k4_min_products(sm, xb.sums32)), corr[r]);
    }
  }
  for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]) - hsum128(corr[r]);
}

// The 256 six-bit values of a Q6_K super-block as eight vectors of 32 unsigned bytes, in order.
inline void q6_values(const std::uint8_t* b, __m256i q[8]) {
  const __m256i low = _mm256_set1_epi8(0x0F), top = _mm256_set1_epi8(0x30);
  for (int n = 0; n < 2; ++n) {
    const __m256i ql0 = load32(b + 64 * n), ql1 = load32(b + 64 * n + 32),
                  qh = load32(b + 128 + 32 * n);
    q[4 * n] = _mm256_or_si256(_mm256_and_si256(ql0, low),
                               _mm256_and_si256(_mm256_slli_epi16(qh, 4), top));
    q[4 * n + 1] = _mm256_or_si256(_mm256_and_si256(ql1, low),
                                   _mm256_and_si256(_mm256_slli_epi16(qh, 2), top));
    q[4 * n + 2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), low),
                                   _mm256_and_si256(qh, top));
    q[4 * n + 3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), low),
                                   _mm256_and_si256(_mm256_srli_epi16(qh, 2), top));
  }
}

template <int R>
void dot_q6_k(const std::uint8_t* w, std::size_t blocks, const Q8KBlock* const* x, float* out) {
  __m256 acc[R];
  float corr[R] = {};
  for (auto& a : acc) a = _mm256_setzero_ps();
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* wb = w + b * 210;
    const auto* sc = reinterpret_cast<const std::int8_t*>(wb + 192);
    const float d = half(wb + 208);
    __m256i q[8], scale[8];
    q6_values(wb, q);
    // Vector k holds groups 2k and 2k + 1 of 16: its lanes take scales 2k and 2k + 1.
    for (int k = 0; k < 8; ++k)
      scale[k] = _mm256_set_m128i(_mm_set1_epi16(sc[2 * k + 1]), _mm_set1_epi16(sc[2 * k]));
    for (int r = 0; r < R; ++r) {
      const Q8KBlock& xb = x[r][b];
      __m256i s = _mm256_setzero_si256();
      int off = 0;
      for (int k = 0; k < 8; ++k)
        s = _mm256_add_epi32(s, dot_u8s8_scaled(q[k], load32(xb.q + 32 * k), scale[k]));
      for (int g = 0; g < 16; ++g) off += sc[g] * xb.sums[g];
      acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(d * xb.d), _mm256_cvtepi32_ps(s), acc[r]);
      corr[r] += d * xb.d * static_cast<float>(32 * off);
    }
  }
  for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]) - corr[r];
}

template <int R>
void dot_any(DType t, const std::uint8_t* w, std::size_t cols, const std::uint8_t* xq,
             std::size_t stride, float* out) {
  if (t == DType::Q4_K || t == DType::Q6_K) {
    const Q8KBlock* x[R];
    for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const Q8KBlock*>(xq + r * stride);
    if (t == DType::Q4_K)
      dot_q4_k<R>(w, cols / 256, x, out);
    else
      dot_q6_k<R>(w, cols / 256, x, out);
    return;
  }
  const Q8Block* x[R];
  for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const Q8Block*>(xq + r * stride);
  dot32<R>(t, w, cols / 32, type_info(t).block_bytes, x, out);
}

}  // namespace

void quantize_activations(DType t, const float* x, std::size_t cols, void* out) {
  if (t == DType::Q4_K || t == DType::Q6_K) {
    auto* blocks = static_cast<Q8KBlock*>(out);
    for (std::size_t b = 0; b < cols / 256; ++b) {
      const float* xb = x + 256 * b;
      const float amax = abs_max(xb, 256);
      blocks[b].d = amax / 127.0f;
      const __m256 id = _mm256_set1_ps(amax > 0.0f ? 127.0f / amax : 0.0f);
      for (int c = 0; c < 8; ++c) {
        int sums[2];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(blocks[b].q + 32 * c),
                            quantize32(xb + 32 * c, id, sums));
        blocks[b].sums[2 * c] = static_cast<std::int16_t>(sums[0]);
        blocks[b].sums[2 * c + 1] = static_cast<std::int16_t>(sums[1]);
        blocks[b].sums32[c] = static_cast<std::int16_t>(sums[0] + sums[1]);
      }
    }
    return;
  }
  auto* blocks = static_cast<Q8Block*>(out);
  for (std::size_t b = 0; b < cols / 32; ++b) {
    const float* xb = x + 32 * b;
    const float amax = abs_max(xb, 32);
    blocks[b].d = amax / 127.0f;
    int sums[2];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(blocks[b].q),
                        quantize32(xb, _mm256_set1_ps(amax > 0.0f ? 127.0f / amax : 0.0f), sums));
    blocks[b].sum = sums[0] + sums[1];
  }
}

void dot_rows_q8(DType t, const std::uint8_t* w, std::size_t cols, const void* xq, std::size_t nx,
                 float* out) {
  const std::size_t stride = q8_row_bytes(t, cols);
  const auto* x = static_cast<const std::uint8_t*>(xq);
  std::size_t i = 0;
  for (; i + 4 <= nx; i += 4) dot_any<4>(t, w, cols, x + i * stride, stride, out + i);
  switch (nx - i) {
    case 3:
      dot_any<3>(t, w, cols, x + i * stride, stride, out + i);
      break;
    case 2:
      dot_any<2>(t, w, cols, x + i * stride, stride, out + i);
      break;
    case 1:
      dot_any<1>(t, w, cols, x + i * stride, stride, out + i);
      break;
    default:
      break;
  }
}

void to_f16(const float* x, std::size_t n, std::uint16_t* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + i),
        _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  for (; i < n; ++i) out[i] = _cvtss_sh(x[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

void attention_f16(const float* q, std::size_t nq, std::size_t ldq, const std::uint16_t* k,
                   const std::uint16_t* v, std::size_t m, std::size_t ldk, std::size_t dh,
                   const std::size_t* len, float* scores, float* out, std::size_t ldo) {
  const std::size_t vec = dh & ~std::size_t{7};
  for (std::size_t i = 0; i < nq; ++i) {
    const std::size_t keys = len ? len[i] : m;
    const float* qi = q + i * ldq;
    std::size_t j = 0;
    if (vec == dh)
      // Eight keys at a time, their eight sums reduced together.
      for (; j + 8 <= keys; j += 8) {
        __m256 a[8];
        for (auto& e : a) e = _mm256_setzero_ps();
        for (std::size_t c = 0; c < dh; c += 8) {
          const __m256 qc = _mm256_loadu_ps(qi + c);
          for (int e = 0; e < 8; ++e) a[e] = _mm256_fmadd_ps(qc, h8(k + (j + e) * ldk + c), a[e]);
        }
        const __m256 u0 = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
        const __m256 u1 = _mm256_hadd_ps(_mm256_hadd_ps(a[4], a[5]), _mm256_hadd_ps(a[6], a[7]));
        _mm256_storeu_ps(scores + j, _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20),
                                                   _mm256_permute2f128_ps(u0, u1, 0x31)));
      }
    for (; j < keys; ++j) {
      const std::uint16_t* kj = k + j * ldk;
      __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
      std::size_t c = 0;
      for (; c + 16 <= vec; c += 16) {
        a = _mm256_fmadd_ps(_mm256_loadu_ps(qi + c), h8(kj + c), a);
        b = _mm256_fmadd_ps(_mm256_loadu_ps(qi + c + 8), h8(kj + c + 8), b);
      }
      for (; c < vec; c += 8) a = _mm256_fmadd_ps(_mm256_loadu_ps(qi + c), h8(kj + c), a);
      float s = hsum(_mm256_add_ps(a, b));
      for (; c < dh; ++c) s += qi[c] * _cvtsh_ss(kj[c]);
      scores[j] = s;
    }
    attention_softmax(KernelPath::Avx2, scores, keys);
    float* o = out + i * ldo;
    std::size_t c0 = 0;
    // Eight vectors (64 elements, a typical head) of the output at a time, over every key.
    for (; c0 < vec; c0 += 64) {
      const std::size_t width = vec - c0 < 64 ? vec - c0 : 64;
      __m256 acc[8];
      for (auto& a : acc) a = _mm256_setzero_ps();
      for (std::size_t j = 0; j < keys; ++j) {
        const __m256 p = _mm256_set1_ps(scores[j]);
        const std::uint16_t* vj = v + j * ldk + c0;
        for (std::size_t g = 0; g < width / 8; ++g)
          acc[g] = _mm256_fmadd_ps(p, h8(vj + 8 * g), acc[g]);
      }
      for (std::size_t g = 0; g < width / 8; ++g) _mm256_storeu_ps(o + c0 + 8 * g, acc[g]);
    }
    for (std::size_t c = vec; c < dh; ++c) {
      float s = 0.0f;
      for (std::size_t j = 0; j < keys; ++j) s += scores[j] * _cvtsh_ss(v[j * ldk + c]);
      o[c] = s;
    }
  }
}

}  // namespace murmurline::tensor::avx2

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512dq,avx512vl,avx512vnni")
// GCC 12's own 256-to-512-bit insert intrinsics start from an "undefined" register that its
// uninitialised-value analyses then report; the lanes in question are always overwritten.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace murmurline::tensor::avx512 {
namespace {

inline float half512(const std::uint8_t* p) { return _cvtsh_ss(u16(p)); }
inline __m256i load32v(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Q8_0 against R rows: two blocks per 512-bit step, the byte products summed by VNNI.
template <int R>
void dot_q8_0(const std::uint8_t* w, std::size_t blocks, const Q8Block* const* x, float* out) {
  __m512 acc[R];
  for (auto& a : acc) a = _mm512_setzero_ps();
  std::size_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const std::uint8_t* w0 = w + b * 34;
    const __m512i q =
        _mm512_inserti64x4(_mm512_zextsi256_si512(load32v(w0 + 2)), load32v(w0 + 36), 1);
    const __m512i aq = _mm512_abs_epi8(q);
    const __mmask64 neg = _mm512_movepi8_mask(q);
    const float d0 = half512(w0), d1 = half512(w0 + 34);
    for (int r = 0; r < R; ++r) {
      const Q8Block* xb = x[r] + b;
      __m512i s = _mm512_inserti64x4(_mm512_zextsi256_si512(load32v(xb[0].q)), load32v(xb[1].q), 1);
      s = _mm512_mask_sub_epi8(s, neg, _mm512_setzero_si512(), s);
      const __m512i p = _mm512_dpbusd_epi32(_mm512_setzero_si512(), aq, s);
      const __m512 scale = _mm512_insertf32x8(_mm512_zextps256_ps512(_mm256_set1_ps(d0 * xb[0].d)),
                                              _mm256_set1_ps(d1 * xb[1].d), 1);
      acc[r] = _mm512_fmadd_ps(scale, _mm512_cvtepi32_ps(p), acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) out[r] = _mm512_reduce_add_ps(acc[r]);
  for (; b < blocks; ++b) {
    const std::uint8_t* wb = w + b * 34;
    for (int r = 0; r < R; ++r) {
      int s = 0;
      for (int i = 0; i < 32; ++i) s += static_cast<std::int8_t>(wb[2 + i]) * x[r][b].q[i];
      out[r] += half512(wb) * x[r][b].d * static_cast<float>(s);
    }
  }
}

// Q4_K against R rows: the eight sub-blocks as four 512-bit vectors of 64 values.
template <int R>
void dot_q4_k(const std::uint8_t* w, std::size_t blocks, const Q8KBlock* const* x, float* out) {
  __m512 acc[R];
  __m128 corr[R];
  for (auto& c : corr) c = _mm_setzero_ps();
  for (auto& a : acc) a = _mm512_setzero_ps();
  const __m512i low = _mm512_set1_epi8(0x0F);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* wb = w + b * 144;
    const float d = half512(wb), dmin = half512(wb + 2);
    const __m128i sm = avx2::k4_scales_mins(wb + 4);
    // Lanes 0..7 sub-block 2j's scale, 8..15 sub-block 2j + 1's.
    const __m512i sc32 = _mm512_cvtepu8_epi32(sm);
    __m512i scale[4];
    for (int j = 0; j < 4; ++j)
      scale[j] = _mm512_permutexvar_epi32(
          _mm512_inserti64x4(_mm512_zextsi256_si512(_mm256_set1_epi32(2 * j)),
                             _mm256_set1_epi32(2 * j + 1), 1),
          sc32);
    __m512i q[4];
    for (int j = 0; j < 4; ++j) {
      const __m256i v = load32v(wb + 16 + 32 * j);
      // Sub-block 2j (low nibbles) in the low half, 2j + 1 (high nibbles) in the high half.
      const __m512i both =
          _mm512_inserti64x4(_mm512_zextsi256_si512(v), _mm256_srli_epi16(v, 4), 1);
      q[j] = _mm512_and_si512(both, low);
    }
    for (int r = 0; r < R; ++r) {
      const Q8KBlock& xb = x[r][b];
      __m512i s = _mm512_setzero_si512();
      for (int j = 0; j < 4; ++j) {
        const __m512i p =
            _mm512_dpbusd_epi32(_mm512_setzero_si512(), q[j], _mm512_loadu_si512(xb.q + 64 * j));
        s = _mm512_add_epi32(s, _mm512_mullo_epi32(p, scale[j]));
      }
      acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(d * xb.d), _mm512_cvtepi32_ps(s), acc[r]);
      corr[r] = _mm_fmadd_ps(_mm_set1_ps(dmin * xb.d),
                             _mm_cvtepi32_ps(avx2::k4_min_products(sm, xb.sums32)), corr[r]);
    }
  }
  for (int r = 0; r < R; ++r) out[r] = _mm512_reduce_add_ps(acc[r]) - avx2::hsum128(corr[r]);
}

// Sixteen Q4_K weight rows, one super-block of each, laid out for VNNI: vector g holds values
// 4g..4g+3 of every row (row i in bytes 4i..4i+3), then each sub-block's scale per row, each
// pair of sub-blocks' mins per row (two 16-bit halves), and the rows' d and dmin.
struct alignas(64) Q4KGroup {
  std::uint8_t q[64][64];
  std::int32_t sc[8][16];
  std::int32_t m[4][16];
  float d[16], dmin[16];
};

// Rows [0, rows) (at most 16; the rest are zero) of `blocks` super-blocks each into g[0..blocks).
void pack_q4_k(const std::uint8_t* w, std::size_t row_bytes, std::size_t rows, std::size_t blocks,
               Q4KGroup* g) {
  for (std::size_t b = 0; b < blocks; ++b) {
    Q4KGroup& out = g[b];
    if (rows < 16) std::memset(&out, 0, sizeof out);
    for (std::size_t i = 0; i < rows; ++i) {
      const std::uint8_t* wb = w + i * row_bytes + b * 144;
      out.d[i] = half512(wb);
      out.dmin[i] = half512(wb + 2);
      std::uint8_t sc[8], m[8];
      for (int j = 0; j < 8; ++j) scale_min_k4(j, wb + 4, sc[j], m[j]);
      for (int j = 0; j < 8; ++j) out.sc[j][i] = sc[j];
      for (int p = 0; p < 4; ++p)
        out.m[p][i] = static_cast<std::int32_t>(m[2 * p] | (std::uint32_t{m[2 * p + 1]} << 16));
      // Sub-blocks 2j and 2j + 1: the low and high nibbles of the same 32 bytes.
      alignas(32) std::uint8_t v[256];
      const __m256i low = _mm256_set1_epi8(0x0F);
      for (int j = 0; j < 4; ++j) {
        const __m256i q = load32v(wb + 16 + 32 * j);
        _mm256_store_si256(reinterpret_cast<__m256i*>(v + 64 * j), _mm256_and_si256(q, low));
        _mm256_store_si256(reinterpret_cast<__m256i*>(v + 64 * j + 32),
                           _mm256_and_si256(_mm256_srli_epi16(q, 4), low));
      }
      for (int k = 0; k < 64; ++k) std::memcpy(&out.q[k][4 * i], v + 4 * k, 4);
    }
  }
}

inline __m512i broadcast4(const void* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm512_set1_epi32(v);
}

// Sixteen packed weight rows against R activation rows: acc[r] lane i = dot(row i, input r).
template <int R>
void q4_k_tile(const Q4KGroup* g, std::size_t blocks, const Q8KBlock* const* x, __m512 acc[R]) {
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  for (std::size_t b = 0; b < blocks; ++b) {
    const Q4KGroup& gb = g[b];
    __m512i isum[R], msum[R];
    for (int r = 0; r < R; ++r) isum[r] = msum[r] = _mm512_setzero_si512();
    for (int j = 0; j < 8; ++j) {
      __m512i sub[R];
      for (int r = 0; r < R; ++r) sub[r] = _mm512_setzero_si512();
      for (int k = 0; k < 8; ++k) {
        const __m512i wv = _mm512_load_si512(gb.q[8 * j + k]);
        for (int r = 0; r < R; ++r)
          sub[r] = _mm512_dpbusd_epi32(sub[r], wv, broadcast4(x[r][b].q + 32 * j + 4 * k));
      }
      const __m512i sc = _mm512_load_si512(gb.sc[j]);
      for (int r = 0; r < R; ++r)
        isum[r] = _mm512_add_epi32(isum[r], _mm512_mullo_epi32(sub[r], sc));
    }
    for (int p = 0; p < 4; ++p) {
      const __m512i mv = _mm512_load_si512(gb.m[p]);
      for (int r = 0; r < R; ++r)
        msum[r] = _mm512_dpwssd_epi32(msum[r], mv, broadcast4(x[r][b].sums32 + 2 * p));
    }
    const __m512 d = _mm512_load_ps(gb.d), dmin = _mm512_load_ps(gb.dmin);
    for (int r = 0; r < R; ++r) {
      const __m512 xd = _mm512_set1_ps(x[r][b].d);
      acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum[r]), _mm512_mul_ps(d, xd), acc[r]);
      acc[r] = _mm512_fnmadd_ps(_mm512_cvtepi32_ps(msum[r]), _mm512_mul_ps(dmin, xd), acc[r]);
    }
  }
}

template <int R>
void q4_k_store(const Q4KGroup* g, std::size_t blocks, const std::uint8_t* xq, std::size_t stride,
                __mmask16 mask, __m512 bias, float* y, std::size_t ldy) {
  const Q8KBlock* x[R];
  for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const Q8KBlock*>(xq + r * stride);
  __m512 acc[R];
  q4_k_tile<R>(g, blocks, x, acc);
  for (int r = 0; r < R; ++r) _mm512_mask_storeu_ps(y + r * ldy, mask, _mm512_add_ps(acc[r], bias));
}

template <int R>
void dot_any(DType t, const std::uint8_t* w, std::size_t cols, const std::uint8_t* xq,
             std::size_t stride, float* out) {
  if (t == DType::Q4_K) {
    const Q8KBlock* x[R];
    for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const Q8KBlock*>(xq + r * stride);
    dot_q4_k<R>(w, cols / 256, x, out);
  } else {
    const Q8Block* x[R];
    for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const Q8Block*>(xq + r * stride);
    dot_q8_0<R>(w, cols / 32, x, out);
  }
}

// Eight interleaved Q4_K rows (Q4KRows8, group `grp`) against R activation rows: out[r][i] is
// the dot of row i with input r. Lanes 2i and 2i + 1 of the integer sums hold row i (eight
// values each per instruction); the mins' products take lanes 4i..4i+3 of two more vectors.
template <int R>
void q4_k_rows8(const std::uint8_t* grp, std::size_t blocks, const Q8KBlock* const* x,
                __m256 out[R]) {
  const std::uint8_t* hdr = grp + blocks * Q4KRows8::kValueBytes;
  const __m512i low = _mm512_set1_epi8(0x0F);
  const __m512i dup2 = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  const __m512i dup4 = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  const __m512i dup4_high = _mm512_add_epi32(dup4, _mm512_set1_epi32(4));
  __m512 acc[R], mins_lo[R], mins_hi[R];
  for (int r = 0; r < R; ++r) acc[r] = mins_lo[r] = mins_hi[r] = _mm512_setzero_ps();
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* vals = grp + b * Q4KRows8::kValueBytes;
    const std::uint8_t* h = hdr + b * Q4KRows8::kHeaderBytes;
    __m512i isum[R];
    for (int r = 0; r < R; ++r) isum[r] = _mm512_setzero_si512();
    for (int s = 0; s < 8; ++s) {
      __m512i sub[R];
      for (int r = 0; r < R; ++r) sub[r] = _mm512_setzero_si512();
      for (int hh = 0; hh < 2; ++hh) {
        const __m512i v = _mm512_load_si512(vals + 64 * (2 * s + hh));
        const __m512i lo = _mm512_and_si512(v, low);
        const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), low);
        for (int r = 0; r < R; ++r) {
          const std::int8_t* xs = x[r][b].q + 32 * s + 16 * hh;
          long long a, c;
          std::memcpy(&a, xs, 8);
          std::memcpy(&c, xs + 8, 8);
          sub[r] = _mm512_dpbusd_epi32(sub[r], lo, _mm512_set1_epi64(a));
          sub[r] = _mm512_dpbusd_epi32(sub[r], hi, _mm512_set1_epi64(c));
        }
      }
      const __m128i s8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(h + 32 + 8 * s));
      const __m512i scale = _mm512_cvtepu8_epi32(_mm_unpacklo_epi8(s8, s8));
      for (int r = 0; r < R; ++r)
        isum[r] = _mm512_add_epi32(isum[r], _mm512_mullo_epi32(sub[r], scale));
    }
    const __m512 d = _mm512_castps256_ps512(
        _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h))));
    const __m512 dmin = _mm512_castps256_ps512(
        _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 16))));
    const __m512 d2 = _mm512_permutexvar_ps(dup2, d);
    const __m512 dmin_lo = _mm512_permutexvar_ps(dup4, dmin),
                 dmin_hi = _mm512_permutexvar_ps(dup4_high, dmin);
    const __m512i m_lo = _mm512_cvtepu8_epi16(load32v(h + 96)),
                  m_hi = _mm512_cvtepu8_epi16(load32v(h + 128));
    for (int r = 0; r < R; ++r) {
      const Q8KBlock& xb = x[r][b];
      const __m512 xd = _mm512_set1_ps(xb.d);
      acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum[r]), _mm512_mul_ps(d2, xd), acc[r]);
      const __m512i sums =
          _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(xb.sums32)));
      const __m512i zero = _mm512_setzero_si512();
      mins_lo[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_dpwssd_epi32(zero, m_lo, sums)),
                                   _mm512_mul_ps(dmin_lo, xd), mins_lo[r]);
      mins_hi[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_dpwssd_epi32(zero, m_hi, sums)),
                                   _mm512_mul_ps(dmin_hi, xd), mins_hi[r]);
    }
  }
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i quads = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 0, 0, 0, 0, 0, 0, 0);
  for (int r = 0; r < R; ++r) {
    const __m512 pairs = _mm512_add_ps(acc[r], _mm512_permute_ps(acc[r], 0xB1));
    __m512 lo = _mm512_add_ps(mins_lo[r], _mm512_permute_ps(mins_lo[r], 0xB1));
    lo = _mm512_add_ps(lo, _mm512_permute_ps(lo, 0x4E));
    __m512 hi = _mm512_add_ps(mins_hi[r], _mm512_permute_ps(mins_hi[r], 0xB1));
    hi = _mm512_add_ps(hi, _mm512_permute_ps(hi, 0x4E));
    const __m512 rows =
        _mm512_sub_ps(_mm512_permutexvar_ps(evens, pairs), _mm512_permutex2var_ps(lo, quads, hi));
    out[r] = _mm512_castps512_ps256(rows);
  }
}

template <int R>
void q4_k_rows8_store(const Q4KRows8& w, std::size_t g, const std::uint8_t* xq, std::size_t stride,
                      const float* bias, float* y, std::size_t ldy) {
  const Q8KBlock* x[R];
  for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const Q8KBlock*>(xq + r * stride);
  __m256 out[R];
  q4_k_rows8<R>(w.group(g), w.blocks, x, out);
  const std::size_t valid = std::min<std::size_t>(8, w.rows - 8 * g);
  const __mmask8 mask = static_cast<__mmask8>((1u << valid) - 1);
  const __m256 add = bias ? _mm256_maskz_loadu_ps(mask, bias + 8 * g) : _mm256_setzero_ps();
  for (int r = 0; r < R; ++r)
    _mm256_mask_storeu_ps(y + r * ldy + 8 * g, mask, _mm256_add_ps(out[r], add));
}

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

void gemm_q4_k(const std::uint8_t* w, std::size_t row_bytes, std::size_t rows, std::size_t cols,
               const void* xq, std::size_t n, const float* bias, float* y, std::size_t ldy) {
  const std::size_t blocks = cols / 256, stride = q8_row_bytes(DType::Q4_K, cols);
  const std::size_t groups = (rows + 15) / 16;
  // Grows only; every group is packed before it is read.
  thread_local std::vector<Q4KGroup> packed;
  if (packed.size() < groups * blocks) packed.resize(groups * blocks);
  for (std::size_t gi = 0; gi < groups; ++gi)
    pack_q4_k(w + 16 * gi * row_bytes, row_bytes, std::min<std::size_t>(16, rows - 16 * gi), blocks,
              packed.data() + gi * blocks);
  const auto* x = static_cast<const std::uint8_t*>(xq);
  // Runs of activation rows small enough to stay in the cache across the groups.
  constexpr std::size_t kRun = 64;
  for (std::size_t i0 = 0; i0 < n; i0 += kRun) {
    const std::size_t i1 = std::min(n, i0 + kRun);
    for (std::size_t gi = 0; gi < groups; ++gi) {
      const std::size_t valid = std::min<std::size_t>(16, rows - 16 * gi);
      const __mmask16 mask = static_cast<__mmask16>((1u << valid) - 1);
      const __m512 b = bias ? _mm512_maskz_loadu_ps(mask, bias + 16 * gi) : _mm512_setzero_ps();
      const Q4KGroup* g = packed.data() + gi * blocks;
      float* yg = y + 16 * gi;
      std::size_t i = i0;
      for (; i + 4 <= i1; i += 4)
        q4_k_store<4>(g, blocks, x + i * stride, stride, mask, b, yg + i * ldy, ldy);
      switch (i1 - i) {
        case 3:
          q4_k_store<3>(g, blocks, x + i * stride, stride, mask, b, yg + i * ldy, ldy);
          break;
        case 2:
          q4_k_store<2>(g, blocks, x + i * stride, stride, mask, b, yg + i * ldy, ldy);
          break;
        case 1:
          q4_k_store<1>(g, blocks, x + i * stride, stride, mask, b, yg + i * ldy, ldy);
          break;
        default:
          break;
      }
    }
  }
}

void dot_rows_q8(DType t, const std::uint8_t* w, std::size_t cols, const void* xq, std::size_t nx,
                 float* out) {
  if (t != DType::Q4_K && t != DType::Q8_0) {
    avx2::dot_rows_q8(t, w, cols, xq, nx, out);
    return;
  }
  const std::size_t stride = q8_row_bytes(t, cols);
  const auto* x = static_cast<const std::uint8_t*>(xq);
  std::size_t i = 0;
  for (; i + 4 <= nx; i += 4) dot_any<4>(t, w, cols, x + i * stride, stride, out + i);
  switch (nx - i) {
    case 3:
      dot_any<3>(t, w, cols, x + i * stride, stride, out + i);
      break;
    case 2:
      dot_any<2>(t, w, cols, x + i * stride, stride, out + i);
      break;
    case 1:
      dot_any<1>(t, w, cols, x + i * stride, stride, out + i);
      break;
    default:
      break;
  }
}

void dot_rows8_q4_k(const Q4KRows8& w, std::size_t g0, std::size_t g1, const void* xq,
                    std::size_t nx, const float* bias, float* y, std::size_t ldy) {
  const std::size_t stride = q8_row_bytes(DType::Q4_K, w.cols);
  const auto* x = static_cast<const std::uint8_t*>(xq);
  for (std::size_t g = g0; g < g1; ++g) {
    std::size_t i = 0;
    for (; i + 4 <= nx; i += 4)
      q4_k_rows8_store<4>(w, g, x + i * stride, stride, bias, y + i * ldy, ldy);
    switch (nx - i) {
      case 3:
        q4_k_rows8_store<3>(w, g, x + i * stride, stride, bias, y + i * ldy, ldy);
        break;
      case 2:
        q4_k_rows8_store<2>(w, g, x + i * stride, stride, bias, y + i * ldy, ldy);
        break;
      case 1:
        q4_k_rows8_store<1>(w, g, x + i * stride, stride, bias, y + i * ldy, ldy);
        break;
      default:
        break;
    }
  }
}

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
