// AVX2 versions of the 8-bit activation products (AVX-512 ones: int8_avx512.cpp). As in
// dot_avx2.cpp, only the functions here carry those instructions (a target pragma), nothing
// shared with other units.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "tensor/dot.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

#include "tensor/blocks.hpp"
#include "tensor/int8_simd.hpp"

namespace murmurline::tensor::avx2 {
namespace {

inline float half(const std::uint8_t* p) { return _cvtsh_ss(u16(p)); }

// Folds eight lanes to four, two and then one by adding the upper half to the lower each time;
// hsum_i32 and hmax follow the same pattern.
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

// The largest magnitude of n (a multiple of 8) floats.
inline float abs_max(const float* x, int n) {
  // -0.0f has only the sign bit set, so andnot with it clears the sign and leaves the magnitude.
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
  // The sums are taken while the values are still 32 bits wide. They match the stored bytes
  // because values within -127..127 pass through the saturating packs unchanged.
  sums[0] = hsum_i32(_mm256_add_epi32(v[0], v[1]));
  sums[1] = hsum_i32(_mm256_add_epi32(v[2], v[3]));
  const __m256i b =
      _mm256_packs_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
  // The packs work within each 128-bit half, which leaves the groups of four bytes in the order 0,
  // 2, 4, 6, 1, 3, 5, 7. This permutation puts them back in element order.
  return _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The 32 four-bit values of a 32-element block as bytes in element order (element j < 16 in
// the low nibble of byte j, j + 16 in its high nibble).
inline __m256i nibbles32(const std::uint8_t* qs) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
  const __m128i m = _mm_set1_epi8(0x0F);
  // There is no byte-wise shift, so the 16-bit one drags in bits of the neighbouring byte, and the
  // mask removes them. The low nibbles form the lower half of the result, elements 0..15.
  return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(v, 4), m), _mm_and_si128(v, m));
}
// 0x10 in byte j where bit j of `bits` is set, else 0.
inline __m256i bit_bytes(std::uint32_t bits) {
  // Copies byte k of the word into result bytes 8k..8k+7. The shuffle cannot cross 128-bit halves,
  // so the word is first repeated in every lane, which puts its bytes 2 and 3 within reach of the
  // upper half.
  const __m256i v =
      _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)),
                          _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                           2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  // Each byte tests one bit of its copy. Bit 10 of the word, for instance, is bit 2 of byte 1 and
  // decides result byte 10.
  const __m256i m = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(v, m), m), _mm256_set1_epi8(0x10));
}

// Sums of u8 x s8 products: 8 lanes of int32, each of four adjacent byte pairs.
inline __m256i dot_u8s8(__m256i u, __m256i s) {
  // maddubs adds two products into a saturating 16-bit lane. With u up to 128 and s within
  // -127..127 a pair reaches at most 2 * 128 * 127 = 32512, under the limit of 32767. Wider
  // operands would be clipped without notice.
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1));
}
// The same, each pair of 16-bit products scaled by the 16-bit `scale` of its lane.
inline __m256i dot_u8s8_scaled(__m256i u, __m256i s, __m256i scale) {
  // Putting the scale in the widening multiply applies it at no extra step. The scales must fit
  // signed 16 bits, and the two halves of a 32-bit lane may differ.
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
      // maddubs wants an unsigned first operand, so the weight gives its magnitude and its sign
      // moves to the activation: -3 * 5 is computed as 3 * -5. A weight of -128 becomes the
      // unsigned byte 128, which is still correct.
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
        // The nibbles stay below 16, so the fifth bit, 0x10, can be joined with an OR.
        u = _mm256_or_si256(nibbles32(wb + 6), bit_bytes(u32(wb + 2)));
        offset = 16;
      }
      for (int r = 0; r < R; ++r) {
        const Q8Block& xb = x[r][b];
        const float scale = dw * xb.d;
        acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(scale),
                                 _mm256_cvtepi32_ps(dot_u8s8(u, load32(xb.q))), acc[r]);
        // With offset 8, a stored 10 against an activation of 3 adds 30 to acc and 24 here,
        // leaving 6 = (10 - 8) * 3. Using the stored sum avoids a second pass over the
        // activations.
        corr[r] += scale * static_cast<float>(offset * xb.sum);
      }
    }
  }
  for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]) - corr[r];
}

// Computes the same two parts as the portable dot_q4_k, scaled nibbles in acc and mins in corr,
// and subtracts them once at the end. Weights are unpacked once per block and used for all R rows.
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
    // The first eight bytes of sm are the sub-block scales. The whole vector is kept as well,
    // since k4_min_products takes it together with the sums of 32.
    _mm_store_si128(reinterpret_cast<__m128i*>(sc), sm);
    __m256i q[8], scale[8];
    for (int j = 0; j < 4; ++j) {
      const __m256i v = load32(wb + 16 + 32 * j);
      // The same 32 bytes yield sub-block 2j from the low nibbles and 2j + 1 from the high ones,
      // so q[j] lines up with activations 32j..32j+31.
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
    // Each qh byte serves four vectors, and each shift brings a different bit pair to bits 4 and
    // 5: pair 0 moves left by 4, pair 1 left by 2, pair 2 stays and pair 3 moves right by 2. The
    // 0x30 mask drops the other pairs and whatever crossed over from the neighbouring byte.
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

// Works on the stored values 0..63, without taking off their offset of 32, because the byte
// product needs unsigned input. The offset's share is gathered in corr from the activation sums of
// 16, one per scale.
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
      // The scale has to enter the correction too. A stored 42 with scale 2 and activation 3 adds
      // 252 to s and 32 * 2 * 3 = 192 to the correction, leaving 60 = 2 * (42 - 32) * 3.
      for (int g = 0; g < 16; ++g) off += sc[g] * xb.sums[g];
      acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(d * xb.d), _mm256_cvtepi32_ps(s), acc[r]);
      // 32 * off stays within int: sixteen scales of magnitude up to 128 times sums up to 2032
      // come to about 133 million.
      corr[r] += d * xb.d * static_cast<float>(32 * off);
    }
  }
  for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]) - corr[r];
}

// Turns the byte address and stride into R typed row pointers and picks the kernel. R is a
// compile-time count, so the kernels can hold one accumulator per row in fixed arrays.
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

// Fills the same fields as quantize_portable, so the rows can be read by any of the product
// kernels. As there, only whole blocks are written.
void quantize_activations(DType t, const float* x, std::size_t cols, void* out) {
  if (t == DType::Q4_K || t == DType::Q6_K) {
    auto* blocks = static_cast<Q8KBlock*>(out);
    for (std::size_t b = 0; b < cols / 256; ++b) {
      const float* xb = x + 256 * b;
      const float amax = abs_max(xb, 256);
      blocks[b].d = amax / 127.0f;
      const __m256 id = _mm256_set1_ps(amax > 0.0f ? 127.0f / amax : 0.0f);
      // Each step covers one sub-block of 32 and yields two sums of 16, used for the Q6_K offset,
      // and their total, used for the Q4_K mins.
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
    // The products for Q4_0 and Q5_0 need this sum to take off their offset; Q8_0 does not read
    // it.
    blocks[b].sum = sums[0] + sums[1];
  }
}

void dot_rows_q8(DType t, const std::uint8_t* w, std::size_t cols, const void* xq, std::size_t nx,
                 float* out) {
  const std::size_t stride = q8_row_bytes(t, cols);
  const auto* x = static_cast<const std::uint8_t*>(xq);
  // Every run handles R consecutive activation rows from row i on and writes out[i] to out[i + R -
  // 1], so out needs room for nx floats.
  in_runs_of_four(
      nx, [&]<int R>(std::size_t i) { dot_any<R>(t, w, cols, x + i * stride, stride, out + i); });
}

}  // namespace murmurline::tensor::avx2

#pragma GCC pop_options
