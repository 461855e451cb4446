// Portable versions of the 8-bit activation products, and the choice between them and the
// vector versions (int8_avx2.cpp, int8_avx512.cpp).
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "tensor/blocks.hpp"
#include "tensor/dot.hpp"
#include "tensor/kernels.hpp"

namespace murmurline::tensor {
namespace {

// Quantises a block of n values: its scale into d, integers into q; gives the reciprocal of
// the scale (0 for an all-zero block).
float quantize_block(const float* x, int n, float& d, std::int8_t* q) {
  float amax = 0.0f;
  for (int i = 0; i < n; ++i) amax = std::fmax(amax, std::fabs(x[i]));
  d = amax / 127.0f;
  // A largest magnitude of 2.54, for example, gives d = 0.02 and id = 50, so 1.0 becomes 50.
  // Testing amax first avoids a division by zero.
  const float id = amax > 0.0f ? 127.0f / amax : 0.0f;
  // Scaling by the largest magnitude keeps the integers within -127..127. The AVX2 products rely
  // on -128 being absent, because negating it in a byte wraps.
  for (int i = 0; i < n; ++i) q[i] = static_cast<std::int8_t>(std::nearbyint(x[i] * id));
  return id;
}

int sum_of(const std::int8_t* q, int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) s += q[i];
  return s;
}

// Only whole blocks are written, so cols has to be a multiple of 256 for the K types and of 32 for
// the others.
void quantize_portable(DType t, const float* x, std::size_t cols, void* out) {
  if (t == DType::Q4_K || t == DType::Q6_K) {
    auto* blocks = static_cast<Q8KBlock*>(out);
    for (std::size_t b = 0; b < cols / 256; ++b) {
      quantize_block(x + 256 * b, 256, blocks[b].d, blocks[b].q);
      // Sixteen integers of magnitude up to 127 add up to at most 2032, and the pairs formed below
      // to 4064, so both kinds of sum fit 16 bits.
      for (int g = 0; g < 16; ++g)
        blocks[b].sums[g] = static_cast<std::int16_t>(sum_of(blocks[b].q + 16 * g, 16));
      for (int g = 0; g < 8; ++g)
        blocks[b].sums32[g] =
            static_cast<std::int16_t>(blocks[b].sums[2 * g] + blocks[b].sums[2 * g + 1]);
    }
    return;
  }
  auto* blocks = static_cast<Q8Block*>(out);
  for (std::size_t b = 0; b < cols / 32; ++b) {
    quantize_block(x + 32 * b, 32, blocks[b].d, blocks[b].q);
    blocks[b].sum = sum_of(blocks[b].q, 32);
  }
}

// The integers of one weight block: 32 values of Q8_0 / Q4_0 / Q5_0 (with their offset taken
// off), or of a K type's sub-blocks.
float dot_block32(DType t, const std::uint8_t* w, const Q8Block& x) {
  int s = 0;
  switch (t) {
    case DType::Q8_0:
      for (int i = 0; i < 32; ++i) s += static_cast<std::int8_t>(w[2 + i]) * x.q[i];
      break;
    case DType::Q4_0:
      // Each byte carries elements i and i + 16. Byte 0x3A gives 10 - 8 = 2 for element i and 3 -
      // 8 = -5 for element i + 16.
      for (int i = 0; i < 16; ++i)
        s += ((w[2 + i] & 0xF) - 8) * x.q[i] + ((w[2 + i] >> 4) - 8) * x.q[i + 16];
      break;
    default: {  // Q5_0
      // Bit j of this word is the fifth bit of element j, and the nibbles start after it at byte
      // 6. Nibble 3 with its bit set makes 19, which stands for 19 - 16 = 3.
      const std::uint32_t qh = u32(w + 2);
      for (int i = 0; i < 16; ++i) {
        const int lo = (w[6 + i] & 0xF) | static_cast<int>(((qh >> i) & 1) << 4);
        const int hi = (w[6 + i] >> 4) | static_cast<int>(((qh >> (i + 16)) & 1) << 4);
        s += (lo - 16) * x.q[i] + (hi - 16) * x.q[i + 16];
      }
    }
  }
  return h(w) * x.d * static_cast<float>(s);
}

// A weight is its nibble times the sub-block's scale, less the sub-block's min. The min is the
// same for 32 elements, so its share of the product needs only the sum of those activations, which
// quantisation has already stored.
float dot_q4_k(const std::uint8_t* w, const Q8KBlock& x) {
  const std::uint8_t* qs = w + 16;
  int s = 0, mins = 0;
  for (int sb = 0; sb < 8; ++sb) {
    std::uint8_t sc, m;
    scale_min_k4(sb, w + 4, sc, m);
    const int shift = 4 * (sb & 1);
    int p = 0;
    // Two neighbouring sub-blocks share 32 bytes, the even one in the low nibbles. Sub-block 5
    // reads bytes 64..95 of qs shifted by 4, against activations 160..191.
    for (int e = 0; e < 32; ++e) p += ((qs[32 * (sb / 2) + e] >> shift) & 0xF) * x.q[32 * sb + e];
    s += sc * p;
    mins += m * (x.sums[2 * sb] + x.sums[2 * sb + 1]);
  }
  return h(w) * x.d * static_cast<float>(s) - h(w + 2) * x.d * static_cast<float>(mins);
}

// A super-block holds 128 bytes of low nibbles, 64 bytes of top bit pairs and 16 signed scales,
// one per 16 values. The loop handles it as two halves of 128 values.
float dot_q6_k(const std::uint8_t* w, const Q8KBlock& x) {
  const std::uint8_t* ql = w;
  const std::uint8_t* qh = w + 128;
  const auto* sc = reinterpret_cast<const std::int8_t*>(w + 192);
  int s = 0;
  for (int n = 0; n < 2; ++n) {
    const std::int8_t* xq = x.q + 128 * n;
    int p[8] = {};
    for (int l = 0; l < 32; ++l) {
      const int g = l / 16;
      // One byte of qh supplies the top two bits of elements l, l + 32, l + 64 and l + 96, lowest
      // pair first. A low nibble of 10 with top bits 2 gives 10 + 32 = 42, which stands for 10.
      p[g] += (((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32) * xq[l];
      p[g + 2] += (((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32) * xq[l + 32];
      p[g + 4] += (((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32) * xq[l + 64];
      p[g + 6] += (((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32) * xq[l + 96];
    }
    for (int g = 0; g < 8; ++g) s += sc[g] * p[g];
    ql += 64;
    qh += 32;
    sc += 8;
  }
  return h(w + 208) * x.d * static_cast<float>(s);
}

// Multiplies one weight row by nx activation rows. These must have been quantised for the same t,
// since t decides both the block type and the stride.
void dot_rows_q8_portable(DType t, const std::uint8_t* w, std::size_t cols, const void* xq,
                          std::size_t nx, float* out) {
  const std::size_t stride = q8_row_bytes(t, cols);
  const TypeInfo info = type_info(t);
  for (std::size_t i = 0; i < nx; ++i) {
    const auto* row = static_cast<const std::uint8_t*>(xq) + i * stride;
    float sum = 0.0f;
    for (std::size_t b = 0; b < cols / info.block_elems; ++b) {
      const std::uint8_t* wb = w + b * info.block_bytes;
      if (t == DType::Q4_K)
        sum += dot_q4_k(wb, reinterpret_cast<const Q8KBlock*>(row)[b]);
      else if (t == DType::Q6_K)
        sum += dot_q6_k(wb, reinterpret_cast<const Q8KBlock*>(row)[b]);
      else
        sum += dot_block32(t, wb, reinterpret_cast<const Q8Block*>(row)[b]);
    }
    out[i] = sum;
  }
}

}  // namespace

// Check a type here before using the products: dot_block32 reads whatever is neither Q8_0 nor Q4_0
// as Q5_0.
bool int8_dot_type(DType t) {
  return t == DType::Q8_0 || t == DType::Q4_0 || t == DType::Q5_0 || t == DType::Q4_K ||
         t == DType::Q6_K;
}

// Writer and readers of quantised rows must agree on this stride; the vector kernels call it too.
std::size_t q8_row_bytes(DType t, std::size_t cols) {
  return t == DType::Q4_K || t == DType::Q6_K ? cols / 256 * sizeof(Q8KBlock)
                                              : cols / 32 * sizeof(Q8Block);
}

void quantize_activations(KernelPath p, DType t, const float* x, std::size_t cols, void* out) {
  // The AVX-512 path shares the AVX2 quantiser, as both product versions read the same block
  // layout.
  if (p != KernelPath::Portable)
    avx2::quantize_activations(t, x, cols, out);
  else
    quantize_portable(t, x, cols, out);
}

void dot_rows_q8(KernelPath p, DType t, const std::uint8_t* w, std::size_t cols, const void* xq,
                 std::size_t nx, float* out) {
  if (p == KernelPath::Avx512)
    avx512::dot_rows_q8(t, w, cols, xq, nx, out);
  else if (p == KernelPath::Avx2)
    avx2::dot_rows_q8(t, w, cols, xq, nx, out);
  else
    dot_rows_q8_portable(t, w, cols, xq, nx, out);
}

// Result r of input i goes to y[i * ldy + r], so ldy must be at least rows. A null bias counts as
// zero.
void gemm_q8(KernelPath p, DType t, const std::uint8_t* w, std::size_t row_bytes, std::size_t rows,
             std::size_t cols, const void* xq, std::size_t n, const float* bias, float* y,
             std::size_t ldy) {
  if (p == KernelPath::Avx512 && t == DType::Q4_K) {
    avx512::gemm_q4_k(w, row_bytes, rows, cols, xq, n, bias, y, ldy);
    return;
  }
  const std::size_t stride = q8_row_bytes(t, cols);
  const auto* x = static_cast<const std::uint8_t*>(xq);
  float out[16];
  for (std::size_t i0 = 0; i0 < n; i0 += 16) {
    // Inputs go in batches that fit out: n = 40 runs as 16, 16 and 8.
    const std::size_t nx = n - i0 < 16 ? n - i0 : 16;
    for (std::size_t r = 0; r < rows; ++r) {
      dot_rows_q8(p, t, w + r * row_bytes, cols, x + i0 * stride, nx, out);
      const float add = bias ? bias[r] : 0.0f;
      for (std::size_t i = 0; i < nx; ++i) y[(i0 + i) * ldy + r] = out[i] + add;
    }
  }
}

// Rows are rounded up to groups of eight, so 10 rows take two groups. Each group is padded to a
// multiple of 64 bytes, which keeps every group as aligned as the first for the aligned loads of
// the AVX-512 kernel.
std::size_t interleaved_q4_k_bytes(std::size_t rows, std::size_t cols) {
  const std::size_t block_bytes = Q4KRows8::kValueBytes + Q4KRows8::kHeaderBytes;
  return (rows + 7) / 8 * ((cols / 256 * block_bytes + 63) / 64 * 64);
}

// Fills a buffer owned by the caller, of at least interleaved_q4_k_bytes(rows, cols) bytes. Only
// real rows are written, so dst must arrive zeroed for the padding to be zero. The fields end and
// keep are not set here; the overload below sets them.
Q4KRows8 interleave_q4_k(const std::uint8_t* w, std::size_t row_bytes, std::size_t rows,
                         std::size_t cols, std::uint8_t* dst) {
  Q4KRows8 out;
  out.rows = rows;
  out.cols = cols;
  out.blocks = cols / 256;
  out.group_bytes = interleaved_q4_k_bytes(8, cols);
  out.base = dst;
  // The padding rows stay zero, so they multiply to zero.
  parallel_for(rows, 64, [&](std::size_t rb, std::size_t re) {
    // A parallel range may begin or end inside a group. That is fine because each row writes only
    // its own bytes of the shared vectors and headers.
    for (std::size_t r = rb; r < re; ++r) {
      const std::size_t i = r % 8;
      std::uint8_t* grp = dst + r / 8 * out.group_bytes;
      for (std::size_t b = 0; b < out.blocks; ++b) {
        const std::uint8_t* wb = w + r * row_bytes + b * 144;
        std::uint8_t* vals = grp + b * Q4KRows8::kValueBytes;
        std::uint8_t* hdr = grp + out.blocks * Q4KRows8::kValueBytes + b * Q4KRows8::kHeaderBytes;
        std::memcpy(hdr + 2 * i, wb, 2);
        std::memcpy(hdr + 16 + 2 * i, wb + 2, 2);
        // Scales lie together by sub-block and mins by row, the orders in which the kernel loads
        // them. For row 2 and sub-block 3 the scale goes to header byte 58 and the min to byte
        // 115.
        for (int s = 0; s < 8; ++s)
          scale_min_k4(s, wb + 4, hdr[32 + 8 * s + i], hdr[96 + 8 * i + s]);
        // Value k of sub-block s: byte 16 + 32 (s / 2) + k of the stored block, the low nibble
        // for even s, the high one for odd s.
        auto value = [&](int s, int k) {
          const std::uint8_t byte = wb[16 + 32 * (s / 2) + k];
          return static_cast<std::uint8_t>(s % 2 ? byte >> 4 : byte & 0x0F);
        };
        // Each 64-byte vector has eight bytes per row, with values eight apart sharing a byte. For
        // s = 1, hh = 1, row 2 and t = 3, byte 211 holds values 19 (low) and 27 (high) of
        // sub-block 1.
        for (int s = 0; s < 8; ++s)
          for (int hh = 0; hh < 2; ++hh)
            for (int t = 0; t < 8; ++t)
              vals[64 * (2 * s + hh) + 8 * i + t] = static_cast<std::uint8_t>(
                  value(s, 16 * hh + t) | (value(s, 16 * hh + 8 + t) << 4));
      }
    }
  });
  return out;
}

std::unique_ptr<Q4KRows8> interleave_q4_k(const std::uint8_t* w, std::size_t row_bytes,
                                          std::size_t rows, std::size_t cols) {
  auto buf = std::make_shared<StepBuffer>(interleaved_q4_k_bytes(rows, cols));
  auto out = std::make_unique<Q4KRows8>(interleave_q4_k(w, row_bytes, rows, cols, buf->data()));
  out->end = buf->data() + buf->size();
  // The result shares ownership of the buffer, so base and end stay valid while it lives. The move
  // comes last because the lines above still use buf.
  out->keep = std::move(buf);
  return out;
}

}  // namespace murmurline::tensor
