// AVX-512 VNNI/BW/DQ/VL versions of the 8-bit activation products for Q4_K and Q8_0 weights
// (the other types take the AVX2 code of int8_avx2.cpp). As there, only the functions here
// carry those instructions (a target pragma), nothing shared with other units.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tensor/dot.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512dq,avx512vl,avx512vnni")
// GCC 12's own 256-to-512-bit insert intrinsics start from an "undefined" register that its
// uninitialised-value analyses then report; the lanes in question are always overwritten.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "tensor/blocks.hpp"
#include "tensor/int8_simd.hpp"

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
    const __m128i sm = k4_scales_mins(wb + 4);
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
                             _mm_cvtepi32_ps(k4_min_products(sm, xb.sums32)), corr[r]);
    }
  }
  for (int r = 0; r < R; ++r) out[r] = _mm512_reduce_add_ps(acc[r]) - hsum128(corr[r]);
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

// How far ahead of its position the eight-row kernel asks for its weights. The processor's own
// prefetchers stop at every 4 KiB page and ramp up again after it; at one thread, fetching
// ahead in software took the one-row products of a step from about 20 to 30 GB/s on the
// development machine (6 to 16 KiB ahead did about equally well, 2 KiB and less markedly worse).
constexpr std::size_t kReadAhead = 8192;

inline void prefetch(const std::uint8_t* p, const std::uint8_t* last) {
  _mm_prefetch(reinterpret_cast<const char*>(p < last ? p : last), _MM_HINT_T0);
}

// Eight interleaved Q4_K rows (Q4KRows8, group `grp`) against R activation rows: out[r][i] is
// the dot of row i with input r. Lanes 2i and 2i + 1 of the integer sums hold row i (eight
// values each per instruction); the mins' products take lanes 4i..4i+3 of two more vectors.
// Reads ahead kReadAhead bytes, at the pace of its reading (a block's values and header per
// block), up to `last`, the last byte of the buffer.
template <int R>
void q4_k_rows8(const std::uint8_t* grp, std::size_t blocks, const Q8KBlock* const* x,
                const std::uint8_t* last, __m256 out[R]) {
  const std::uint8_t* hdr = grp + blocks * Q4KRows8::kValueBytes;
  const std::uint8_t* ahead = grp + kReadAhead;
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
        prefetch(ahead + 64 * (2 * s + hh), last);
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
    for (std::size_t l = 0; l < Q4KRows8::kHeaderBytes; l += 64)
      prefetch(ahead + Q4KRows8::kValueBytes + l, last);
    ahead += Q4KRows8::kValueBytes + Q4KRows8::kHeaderBytes;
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
  q4_k_rows8<R>(w.group(g), w.blocks, x, w.end - 1, out);
  const std::size_t valid = std::min<std::size_t>(8, w.rows - 8 * g);
  const __mmask8 mask = static_cast<__mmask8>((1u << valid) - 1);
  const __m256 add = bias ? _mm256_maskz_loadu_ps(mask, bias + 8 * g) : _mm256_setzero_ps();
  for (int r = 0; r < R; ++r)
    _mm256_mask_storeu_ps(y + r * ldy + 8 * g, mask, _mm256_add_ps(out[r], add));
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
      in_runs_of_four(i1 - i0, [&]<int R>(std::size_t k) {
        const std::size_t i = i0 + k;
        q4_k_store<R>(g, blocks, x + i * stride, stride, mask, b, yg + i * ldy, ldy);
      });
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
  in_runs_of_four(
      nx, [&]<int R>(std::size_t i) { dot_any<R>(t, w, cols, x + i * stride, stride, out + i); });
}

void dot_rows8_q4_k(const Q4KRows8& w, std::size_t g0, std::size_t g1, const void* xq,
                    std::size_t nx, const float* bias, float* y, std::size_t ldy) {
  const std::size_t stride = q8_row_bytes(DType::Q4_K, w.cols);
  const auto* x = static_cast<const std::uint8_t*>(xq);
  for (std::size_t g = g0; g < g1; ++g) {
    in_runs_of_four(nx, [&]<int R>(std::size_t i) {
      q4_k_rows8_store<R>(w, g, x + i * stride, stride, bias, y + i * ldy, ldy);
    });
  }
}

}  // namespace murmurline::tensor::avx512

#pragma GCC pop_options
