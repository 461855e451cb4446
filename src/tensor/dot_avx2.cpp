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

// Each decoder below gives the 32 values of one block as four vectors of eight, in order;
// store_block<> writes them out, dot_blocks<> multiplies them in registers.
inline void q8_0_vec(const std::uint8_t* b, __m256 v[4]) {
  const __m256 d = _mm256_set1_ps(half(b));
  for (int g = 0; g < 4; ++g)
    v[g] = _mm256_mul_ps(i8x8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 2 + 8 * g))), d);
}

// The 32 four-bit values of a block: element j < 16 in the low nibble of byte j, element
// j + 16 in its high nibble; `lo`/`hi` hold elements 0..15 and 16..31 as bytes.
inline void nibbles(const std::uint8_t* qs, __m128i& lo, __m128i& hi) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
  const __m128i m = _mm_set1_epi8(0x0F);
  lo = _mm_and_si128(v, m);
  hi = _mm_and_si128(_mm_srli_epi16(v, 4), m);
}

inline void q4_0_vec(const std::uint8_t* b, __m256 v[4]) {
  const __m256 d = _mm256_set1_ps(half(b));
  __m128i lo, hi;
  nibbles(b + 2, lo, hi);
  const __m128i eight = _mm_set1_epi8(8);
  lo = _mm_sub_epi8(lo, eight);
  hi = _mm_sub_epi8(hi, eight);
  v[0] = _mm256_mul_ps(i8x8(lo), d);
  v[1] = _mm256_mul_ps(i8x8(_mm_srli_si128(lo, 8)), d);
  v[2] = _mm256_mul_ps(i8x8(hi), d);
  v[3] = _mm256_mul_ps(i8x8(_mm_srli_si128(hi, 8)), d);
}

inline void q4_1_vec(const std::uint8_t* b, __m256 v[4]) {
  const __m256 d = _mm256_set1_ps(half(b)), m = _mm256_set1_ps(half(b + 2));
  __m128i lo, hi;
  nibbles(b + 4, lo, hi);
  v[0] = _mm256_add_ps(_mm256_mul_ps(u8x8(lo), d), m);
  v[1] = _mm256_add_ps(_mm256_mul_ps(u8x8(_mm_srli_si128(lo, 8)), d), m);
  v[2] = _mm256_add_ps(_mm256_mul_ps(u8x8(hi), d), m);
  v[3] = _mm256_add_ps(_mm256_mul_ps(u8x8(_mm_srli_si128(hi, 8)), d), m);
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

inline void q5_0_vec(const std::uint8_t* b, __m256 v[4]) {
  const __m256 d = _mm256_set1_ps(half(b));
  __m256i q[4];
  five_bits(b + 6, u32(b + 2), q);
  const __m256i sixteen = _mm256_set1_epi32(16);
  for (int g = 0; g < 4; ++g)
    v[g] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(q[g], sixteen)), d);
}

inline void q5_1_vec(const std::uint8_t* b, __m256 v[4]) {
  const __m256 d = _mm256_set1_ps(half(b)), m = _mm256_set1_ps(half(b + 2));
  __m256i q[4];
  five_bits(b + 8, u32(b + 4), q);
  for (int g = 0; g < 4; ++g) v[g] = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(q[g]), d), m);
}

// 32 consecutive F16 / BF16 values (64 bytes).
inline void f16_vec(const std::uint8_t* b, __m256 v[4]) {
  for (int g = 0; g < 4; ++g)
    v[g] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * g)));
}
inline void bf16_vec(const std::uint8_t* b, __m256 v[4]) {
  for (int g = 0; g < 4; ++g) {
    const __m256i w =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * g)));
    v[g] = _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
  }
}

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

using VecDecoder = void (*)(const std::uint8_t*, __m256*);

template <VecDecoder Dec>
void store_block(const std::uint8_t* b, float* y) {
  __m256 v[4];
  Dec(b, v);
  for (int g = 0; g < 4; ++g) _mm256_storeu_ps(y + 8 * g, v[g]);
}

// out[r] = dot of `blocks` 32-element blocks against R input rows, each block decoded once.
template <VecDecoder Dec, int R>
void dot_blocks(const std::uint8_t* w, std::size_t block_bytes, std::size_t blocks, const float* x,
                std::size_t ldx, float* out) {
  // Independent sums per input row, so that consecutive FMAs do not wait on each other: four
  // for one or two rows (one row alone is otherwise bound by the FMA latency), two for more
  // (as many registers as the 16 allow).
  constexpr int C = R <= 2 ? 4 : 2;
  __m256 acc[R][C];
  for (auto& a : acc)
    for (auto& c : a) c = _mm256_setzero_ps();
  for (std::size_t b = 0; b < blocks; ++b) {
    __m256 v[4];
    Dec(w + b * block_bytes, v);
    const float* xb = x + 32 * b;
    for (int r = 0; r < R; ++r)
      for (int g = 0; g < 4; ++g)
        acc[r][g % C] = _mm256_fmadd_ps(v[g], _mm256_loadu_ps(xb + r * ldx + 8 * g), acc[r][g % C]);
  }
  for (int r = 0; r < R; ++r) {
    __m256 s = acc[r][0];
    for (int c = 1; c < C; ++c) s = _mm256_add_ps(s, acc[r][c]);
    out[r] = hsum(s);
  }
}

template <VecDecoder Dec>
void dot_all(const std::uint8_t* w, std::size_t block_bytes, std::size_t blocks, const float* x,
             std::size_t ldx, std::size_t nx, float* out) {
  std::size_t i = 0;
  for (; i + 4 <= nx; i += 4) dot_blocks<Dec, 4>(w, block_bytes, blocks, x + i * ldx, ldx, out + i);
  switch (nx - i) {
    case 3:
      dot_blocks<Dec, 3>(w, block_bytes, blocks, x + i * ldx, ldx, out + i);
      break;
    case 2:
      dot_blocks<Dec, 2>(w, block_bytes, blocks, x + i * ldx, ldx, out + i);
      break;
    case 1:
      dot_blocks<Dec, 1>(w, block_bytes, blocks, x + i * ldx, ldx, out + i);
      break;
    default:
      break;
  }
}

// 32 bytes holding values in the int8 range as four vectors of eight floats, in order.
inline void bytes_f32(__m256i q, __m256 f[4]) {
  const __m128i lo = _mm256_castsi256_si128(q), hi = _mm256_extracti128_si256(q, 1);
  f[0] = i8x8(lo);
  f[1] = i8x8(_mm_srli_si128(lo, 8));
  f[2] = i8x8(hi);
  f[3] = i8x8(_mm_srli_si128(hi, 8));
}
inline __m256i load32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
// y[i] = d * q[i] - m for 32 values (as the portable decoders round: a product, then a difference).
inline void scaled32(__m256i q, float d, float m, float* y) {
  __m256 f[4];
  bytes_f32(q, f);
  const __m256 dv = _mm256_set1_ps(d), mv = _mm256_set1_ps(m);
  for (int g = 0; g < 4; ++g)
    _mm256_storeu_ps(y + 8 * g, _mm256_sub_ps(_mm256_mul_ps(dv, f[g]), mv));
}

// The K types, with the element order and rounding of the portable decoders in blocks.hpp.
void q2_k_avx2(const std::uint8_t* b, float* y) {
  const std::uint8_t* scales = b;
  const float d = h(b + 80), dmin = h(b + 82);
  const __m256i three = _mm256_set1_epi8(3);
  int is = 0;
  for (int n = 0; n < 2; ++n) {
    const __m256i q = load32(b + 16 + 32 * n);
    for (int shift = 0; shift < 8; shift += 2) {
      const __m256i v = _mm256_and_si256(_mm256_srli_epi16(q, shift), three);
      __m256 f[4];
      bytes_f32(v, f);
      for (int half16 = 0; half16 < 2; ++half16) {
        const std::uint8_t sc = scales[is++];
        const __m256 dl = _mm256_set1_ps(d * static_cast<float>(sc & 0xF));
        const __m256 ml = _mm256_set1_ps(dmin * static_cast<float>(sc >> 4));
        for (int g = 0; g < 2; ++g)
          _mm256_storeu_ps(y + 16 * half16 + 8 * g,
                           _mm256_sub_ps(_mm256_mul_ps(dl, f[2 * half16 + g]), ml));
      }
      y += 32;
    }
  }
}

void q4_k_avx2(const std::uint8_t* b, float* y) {
  const float d = h(b), dmin = h(b + 2);
  const __m256i low = _mm256_set1_epi8(0x0F);
  for (int j = 0; j < 4; ++j) {
    std::uint8_t sc, m;
    const __m256i q = load32(b + 16 + 32 * j);
    scale_min_k4(2 * j, b + 4, sc, m);
    scaled32(_mm256_and_si256(q, low), d * sc, dmin * m, y);
    scale_min_k4(2 * j + 1, b + 4, sc, m);
    scaled32(_mm256_and_si256(_mm256_srli_epi16(q, 4), low), d * sc, dmin * m, y + 32);
    y += 64;
  }
}

void q5_k_avx2(const std::uint8_t* b, float* y) {
  const float d = h(b), dmin = h(b + 2);
  const __m256i qh = load32(b + 16), low = _mm256_set1_epi8(0x0F), sixteen = _mm256_set1_epi8(16);
  for (int j = 0; j < 4; ++j) {
    std::uint8_t sc, m;
    const __m256i ql = load32(b + 48 + 32 * j);
    const __m256i u1 = _mm256_set1_epi8(static_cast<char>(1 << (2 * j)));
    const __m256i u2 = _mm256_set1_epi8(static_cast<char>(2 << (2 * j)));
    const __m256i h1 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, u1), u1), sixteen);
    const __m256i h2 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, u2), u2), sixteen);
    scale_min_k4(2 * j, b + 4, sc, m);
    scaled32(_mm256_or_si256(_mm256_and_si256(ql, low), h1), d * sc, dmin * m, y);
    scale_min_k4(2 * j + 1, b + 4, sc, m);
    scaled32(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql, 4), low), h2), d * sc, dmin * m,
             y + 32);
    y += 64;
  }
}

void q6_k_avx2(const std::uint8_t* b, float* y) {
  const auto* sc = reinterpret_cast<const std::int8_t*>(b + 192);
  const float d = h(b + 208);
  const __m256i low = _mm256_set1_epi8(0x0F), top = _mm256_set1_epi8(0x30),
                bias = _mm256_set1_epi8(32);
  for (int n = 0; n < 2; ++n) {
    const __m256i ql0 = load32(b + 64 * n), ql1 = load32(b + 64 * n + 32),
                  qh = load32(b + 128 + 32 * n);
    const __m256i q[4] = {_mm256_or_si256(_mm256_and_si256(ql0, low),
                                          _mm256_and_si256(_mm256_slli_epi16(qh, 4), top)),
                          _mm256_or_si256(_mm256_and_si256(ql1, low),
                                          _mm256_and_si256(_mm256_slli_epi16(qh, 2), top)),
                          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), low),
                                          _mm256_and_si256(qh, top)),
                          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), low),
                                          _mm256_and_si256(_mm256_srli_epi16(qh, 2), top))};
    for (int k = 0; k < 4; ++k) {
      __m256 f[4];
      bytes_f32(_mm256_sub_epi8(q[k], bias), f);
      // Elements 0..15 of the 32 use scale 2k, 16..31 scale 2k + 1 (of this half's eight).
      const __m256 s0 = _mm256_set1_ps(d * static_cast<float>(sc[2 * k]));
      const __m256 s1 = _mm256_set1_ps(d * static_cast<float>(sc[2 * k + 1]));
      float* out = y + 32 * k;
      _mm256_storeu_ps(out, _mm256_mul_ps(s0, f[0]));
      _mm256_storeu_ps(out + 8, _mm256_mul_ps(s0, f[1]));
      _mm256_storeu_ps(out + 16, _mm256_mul_ps(s1, f[2]));
      _mm256_storeu_ps(out + 24, _mm256_mul_ps(s1, f[3]));
    }
    y += 128;
    sc += 8;
  }
}

BlockDecoder decoder(DType t) {
  switch (t) {
    case DType::Q4_0:
      return store_block<q4_0_vec>;
    case DType::Q4_1:
      return store_block<q4_1_vec>;
    case DType::Q5_0:
      return store_block<q5_0_vec>;
    case DType::Q5_1:
      return store_block<q5_1_vec>;
    case DType::Q8_0:
      return store_block<q8_0_vec>;
    case DType::Q2_K:
      return q2_k_avx2;
    case DType::Q4_K:
      return q4_k_avx2;
    case DType::Q5_K:
      return q5_k_avx2;
    case DType::Q6_K:
      return q6_k_avx2;
    default:
      return block_decoder(t);
  }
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
  // 32-element blocks and half-precision rows: decoded in registers, block by block.
  const std::size_t blocks = cols / 32;
  bool done = true;
  switch (t) {
    case DType::Q8_0:
      dot_all<q8_0_vec>(w, 34, blocks, x, ldx, nx, out);
      break;
    case DType::Q4_0:
      dot_all<q4_0_vec>(w, 18, blocks, x, ldx, nx, out);
      break;
    case DType::Q4_1:
      dot_all<q4_1_vec>(w, 20, blocks, x, ldx, nx, out);
      break;
    case DType::Q5_0:
      dot_all<q5_0_vec>(w, 22, blocks, x, ldx, nx, out);
      break;
    case DType::Q5_1:
      dot_all<q5_1_vec>(w, 24, blocks, x, ldx, nx, out);
      break;
    case DType::F16:
      dot_all<f16_vec>(w, 64, blocks, x, ldx, nx, out);
      break;
    case DType::BF16:
      dot_all<bf16_vec>(w, 64, blocks, x, ldx, nx, out);
      break;
    default:
      done = false;
      break;
  }
  if (done) {
    // Half-precision rows need not be whole blocks of 32.
    for (std::size_t j = blocks * 32; j < cols; ++j) {
      const float v = t == DType::F16 ? half(w + 2 * j) : bf16_to_f32(u16(w + 2 * j));
      for (std::size_t i = 0; i < nx; ++i) out[i] += v * x[i * ldx + j];
    }
    return;
  }
  // The rest (F32 rows, the 256-element K blocks): a chunk at a time through a small buffer.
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

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512dq,avx512vl")
// See int8_avx2.cpp: GCC 12's 512-bit intrinsics start from "undefined" registers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace murmurline::tensor::avx512 {
namespace {

// Sixteen half-precision weights from w[j..j+16) (fewer under `mask`, the rest zero).
inline __m512 h16(const std::uint8_t* w, std::size_t j, __mmask16 mask = 0xFFFF) {
  return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, w + 2 * j));
}

// How far ahead of its position the one-row product asks for its weights (see
// int8_avx512.cpp's kReadAhead): the rows of a step's matrices follow one another, so it runs
// on into the next rows. A read-ahead past the matrix's end is only a hint, never a fault.
constexpr std::size_t kF16ReadAhead = 8192;

// One half-precision row against R input rows, sixteen values per step.
template <int R>
void dot_f16(const std::uint8_t* w, std::size_t cols, const float* x, std::size_t ldx, float* out) {
  // Independent sums per input row, as in avx2::dot_blocks.
  constexpr int C = R <= 2 ? 4 : 2;
  __m512 acc[R][C];
  for (auto& a : acc)
    for (auto& c : a) c = _mm512_setzero_ps();
  std::size_t j = 0;
  for (; j + 16 * C <= cols; j += 16 * C)
    for (int c = 0; c < C; ++c) {
      // Sixteen weights are half a cache line: one read-ahead for every second vector.
      if (c % 2 == 0)
        _mm_prefetch(reinterpret_cast<const char*>(w + 2 * (j + 16 * c) + kF16ReadAhead),
                     _MM_HINT_T0);
      const __m512 wv = h16(w, j + 16 * c);
      for (int r = 0; r < R; ++r)
        acc[r][c] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(x + r * ldx + j + 16 * c), acc[r][c]);
    }
  for (; j < cols; j += 16) {
    const __mmask16 mask =
        cols - j >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (cols - j)) - 1);
    const __m512 wv = h16(w, j, mask);
    for (int r = 0; r < R; ++r)
      acc[r][0] = _mm512_fmadd_ps(wv, _mm512_maskz_loadu_ps(mask, x + r * ldx + j), acc[r][0]);
  }
  for (int r = 0; r < R; ++r) {
    __m512 s = acc[r][0];
    for (int c = 1; c < C; ++c) s = _mm512_add_ps(s, acc[r][c]);
    out[r] = _mm512_reduce_add_ps(s);
  }
}

// How far ahead of its position each stream of dot_f16_streams asks for its weights. The
// processor's own prefetchers alone left the four streams' reads at a speed that changed from
// one process to the next by a sixth (the same code, the same matrices, in new pages); asked for
// 2 KiB ahead, a step read them at the better of those speeds in every process (1.5-2 KiB were
// alike; 1 and 4 KiB gained less, 8 KiB lost).
constexpr std::size_t kStreamReadAhead = 2048;

// dot_f16<1> for S weight rows at once, each from its own place: the same sums, row by row, in
// the same order. A single core reads memory fastest as a few sequential streams far apart (the
// hardware prefetchers follow each of them) rather than one, and the input row is loaded once
// for all S.
template <int S>
void dot_f16_streams(const std::uint8_t* const* w, std::size_t cols, const float* x, float* out) {
  __m512 acc[S][4];
  for (auto& a : acc)
    for (auto& c : a) c = _mm512_setzero_ps();
  std::size_t j = 0;
  for (; j + 64 <= cols; j += 64)
    for (int c = 0; c < 4; ++c) {
      // One cache line of each stream for every second vector; past a row's end the read-ahead
      // runs on into the stream's next row (past the matrix's end it is only a hint).
      if (c % 2 == 0)
        for (int k = 0; k < S; ++k)
          _mm_prefetch(reinterpret_cast<const char*>(w[k] + 2 * (j + 16 * c) + kStreamReadAhead),
                       _MM_HINT_T0);
      const __m512 xv = _mm512_loadu_ps(x + j + 16 * c);
      for (int k = 0; k < S; ++k) acc[k][c] = _mm512_fmadd_ps(h16(w[k], j + 16 * c), xv, acc[k][c]);
    }
  for (; j < cols; j += 16) {
    const __mmask16 mask =
        cols - j >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (cols - j)) - 1);
    const __m512 xv = _mm512_maskz_loadu_ps(mask, x + j);
    for (int k = 0; k < S; ++k) acc[k][0] = _mm512_fmadd_ps(h16(w[k], j, mask), xv, acc[k][0]);
  }
  for (int k = 0; k < S; ++k) {
    __m512 s = acc[k][0];
    for (int c = 1; c < 4; ++c) s = _mm512_add_ps(s, acc[k][c]);
    out[k] = _mm512_reduce_add_ps(s);
  }
}

// How many streams a run of rows is read in, and how far apart they must at least start: rows
// next to one another read side by side are slower than one stream (the prefetchers take them
// for one stream with gaps).
constexpr std::size_t kStreams = 4;
constexpr std::size_t kStreamsApart = 64 * 1024;

}  // namespace

void linear_rows_f16(const std::uint8_t* w, std::size_t row_bytes, std::size_t r0, std::size_t r1,
                     std::size_t cols, const float* x, const float* bias, float* y) {
  const std::size_t part = (r1 - r0) / kStreams;
  std::size_t r = r0;
  if (part * row_bytes >= kStreamsApart) {
    for (; r < r0 + part; ++r) {
      const std::uint8_t* rows[kStreams];
      float out[kStreams];
      for (std::size_t k = 0; k < kStreams; ++k) rows[k] = w + (r + k * part) * row_bytes;
      dot_f16_streams<kStreams>(rows, cols, x, out);
      for (std::size_t k = 0; k < kStreams; ++k)
        y[r + k * part] = out[k] + (bias ? bias[r + k * part] : 0.0f);
    }
    r = r0 + kStreams * part;
  }
  for (; r < r1; ++r) {
    float out;
    dot_f16<1>(w + r * row_bytes, cols, x, cols, &out);
    y[r] = out + (bias ? bias[r] : 0.0f);
  }
}

void dot_rows_f16(const std::uint8_t* w, std::size_t cols, const float* x, std::size_t ldx,
                  std::size_t nx, float* out) {
  std::size_t i = 0;
  for (; i + 4 <= nx; i += 4) dot_f16<4>(w, cols, x + i * ldx, ldx, out + i);
  switch (nx - i) {
    case 3:
      dot_f16<3>(w, cols, x + i * ldx, ldx, out + i);
      break;
    case 2:
      dot_f16<2>(w, cols, x + i * ldx, ldx, out + i);
      break;
    case 1:
      dot_f16<1>(w, cols, x + i * ldx, ldx, out + i);
      break;
    default:
      break;
  }
}

}  // namespace murmurline::tensor::avx512

#pragma GCC pop_options
