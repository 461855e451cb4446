#pragma once
// Fused kernels over stored weight rows: a dot product reads the row's blocks directly (a
// block at a time, decoded into registers or a small on-stack buffer), never a converted copy
// of the row or the matrix. Two implementations: portable C++ and AVX2/FMA/F16C, the latter
// chosen at run time when the processor has it (the build itself targets plain x86-64).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tensor/dtype.hpp"
#include "tensor/step_buffer.hpp"

namespace murmurline::tensor {

// Avx512 adds, for the 8-bit integer products below and the half-precision dot products, AVX-512
// VNNI/BW/DQ/VL code to Avx2's (every other kernel runs its Avx2 code there).
enum class KernelPath { Portable, Avx2, Avx512 };

// The widest path this processor runs. MURMUR_KERNELS=portable or =avx2 asks for a narrower
// one (to compare them on one machine).
KernelPath best_kernel_path();
bool kernel_path_available(KernelPath p);
const char* kernel_path_name(KernelPath p);

// Converts `n` elements (whole blocks) of a row of type `t` to floats.
void unpack_row(KernelPath p, DType t, const std::uint8_t* src, float* dst, std::size_t n);
inline void unpack_row(DType t, const std::uint8_t* src, float* dst, std::size_t n) {
  unpack_row(best_kernel_path(), t, src, dst, n);
}

// out[i] = sum over j < cols of w[j] * x[i * ldx + j], for i < nx: one weight row of type `t`
// (F32 included) against nx activation rows of 32-bit floats, the row decoded once for all nx.
void dot_rows(KernelPath p, DType t, const std::uint8_t* w, std::size_t cols, const float* x,
              std::size_t ldx, std::size_t nx, float* out);
inline void dot_rows(DType t, const std::uint8_t* w, std::size_t cols, const float* x,
                     std::size_t ldx, std::size_t nx, float* out) {
  dot_rows(best_kernel_path(), t, w, cols, x, ldx, nx, out);
}

// Softmax of one row of attention scores in place, as softmax() in kernels.hpp (a row that is
// all -inf becomes NaN), with a vectorised exponential on the Avx2 path.
void attention_softmax(KernelPath p, float* x, std::size_t n);
inline void attention_softmax(float* x, std::size_t n) {
  attention_softmax(best_kernel_path(), x, n);
}

// Activation rows quantised to 8 bits, the partners of quantised weight rows in integer dot
// products. Per block: scale d = amax / 127 (0 for an all-zero block) and q = x * (127 / amax)
// rounded to the nearest integer, ties to even (float arithmetic, as written). Blocks of 32
// partner Q8_0, Q4_0 and Q5_0 and keep the sum of their q; blocks of 256 partner the K types
// and keep the sum of each 16 q and of each 32.
struct Q8Block {
  float d;
  std::int32_t sum;
  std::int8_t q[32];
};
struct Q8KBlock {
  float d;
  std::int8_t q[256];
  std::int16_t sums[16];
  std::int16_t sums32[8];  // sums[2j] + sums[2j + 1]
};

// Whether products with weights of type `t` run on 8-bit activations (Q8_0, Q4_0, Q5_0, Q4_K,
// Q6_K); every other type multiplies 32-bit floats (dot_rows).
bool int8_dot_type(DType t);
// Bytes of one quantised activation row of `cols` elements for weights of type `t`.
std::size_t q8_row_bytes(DType t, std::size_t cols);
// Quantises one activation row of `cols` elements (whole blocks) for weights of type `t`.
void quantize_activations(KernelPath p, DType t, const float* x, std::size_t cols, void* out);
// out[i] = dot of one weight row of type `t` with quantised activation row i (of nx, each
// q8_row_bytes apart): the weights' integers times the activations', scaled per block.
void dot_rows_q8(KernelPath p, DType t, const std::uint8_t* w, std::size_t cols, const void* xq,
                 std::size_t nx, float* out);
inline void dot_rows_q8(DType t, const std::uint8_t* w, std::size_t cols, const void* xq,
                        std::size_t nx, float* out) {
  dot_rows_q8(best_kernel_path(), t, w, cols, xq, nx, out);
}

// y[i * ldy + r] = dot of weight row r (of `rows`, each `row_bytes` apart) with quantised
// activation row i (of n) (+ bias[r]): a product with many activation rows, the same sums as
// dot_rows_q8 gives. For Q4_K on the Avx512 path, a tiled kernel: 16 weight rows at a time
// are laid out four values of each row side by side, so that one VNNI instruction takes four
// products for each of 16 outputs. Single-threaded: callers split the weight rows.
void gemm_q8(KernelPath p, DType t, const std::uint8_t* w, std::size_t row_bytes, std::size_t rows,
             std::size_t cols, const void* xq, std::size_t n, const float* bias, float* y,
             std::size_t ldy);

// Q4_K weight rows rearranged at load, eight at a time, for products with few activation rows
// (decoder steps): the eight rows' super-blocks side by side, so that one pass decodes the
// scales of eight rows at once, each 512-bit load of weights feeds eight rows, and one
// horizontal reduction ends eight rows. Group g holds rows 8g..8g+7 (the last group is padded
// with zero rows): first its `blocks` super-blocks of values, 1024 bytes each (16 chunks of 64
// bytes; chunk 2s + h, byte 8i + t: value 16h + t of sub-block s of row i in the low nibble,
// value 16h + 8 + t in the high one), then a header of 160 bytes per super-block (the rows'
// half-precision d and dmin, the 6-bit scales as bytes [sub-block][row], the mins as bytes
// [row][sub-block]). 2.8 % more bytes than the rows as stored.
//
// Several matrices may share one buffer, one after the other in the order a decoder step
// multiplies them: the kernel reads ahead of its position (software prefetch) up to `end`, the
// end of the buffer, so a product also fetches the start of the next one and a whole step's
// weights are one stream.
struct Q4KRows8 {
  static constexpr std::size_t kValueBytes = 1024, kHeaderBytes = 160;
  std::size_t rows = 0, cols = 0, blocks = 0, group_bytes = 0;
  const std::uint8_t* base = nullptr;      // group 0, 64-byte aligned
  const std::uint8_t* end = nullptr;       // the end of the buffer that holds the groups
  std::shared_ptr<const StepBuffer> keep;  // that buffer

  std::size_t groups() const { return (rows + 7) / 8; }
  const std::uint8_t* group(std::size_t g) const { return base + g * group_bytes; }
};
// Bytes of `rows` Q4_K rows of `cols` values (a multiple of 256) in the layout above: a
// multiple of 64.
std::size_t interleaved_q4_k_bytes(std::size_t rows, std::size_t cols);
// Rows of `row_bytes` bytes (Q4_K, `cols` a multiple of 256) in the layout above, written to
// `out` (64-byte aligned, zeroed, interleaved_q4_k_bytes() long; the caller fills in `end` and
// `keep`)...
Q4KRows8 interleave_q4_k(const std::uint8_t* w, std::size_t row_bytes, std::size_t rows,
                         std::size_t cols, std::uint8_t* out);
// ... or to a buffer of their own.
std::unique_ptr<Q4KRows8> interleave_q4_k(const std::uint8_t* w, std::size_t row_bytes,
                                          std::size_t rows, std::size_t cols);

// Attention of nq query rows (32-bit floats, already scaled) over m keys and values stored as
// half-precision floats, one head of width dh: out[i] = softmax(q_i . k_j, j < len_i) . v.
// Rows are `ldq`, `ldk`, `ldo` elements apart; query row i sees keys j < len[i] (len null: all m).
// `scores` holds m floats.
void attention_f16(KernelPath p, const float* q, std::size_t nq, std::size_t ldq,
                   const std::uint16_t* k, const std::uint16_t* v, std::size_t m, std::size_t ldk,
                   std::size_t dh, const std::size_t* len, float* scores, float* out,
                   std::size_t ldo);
// 32-bit floats to half precision, rounded to nearest.
void to_f16(KernelPath p, const float* x, std::size_t n, std::uint16_t* out);

namespace avx2 {
// False (x untouched) for rows it leaves to the plain version: short, or all -inf.
bool softmax(float* x, std::size_t n);
// Defined in dot_avx2.cpp; call only when kernel_path_available(KernelPath::Avx2).
void unpack_row(DType t, const std::uint8_t* src, float* dst, std::size_t n);
void dot_rows(DType t, const std::uint8_t* w, std::size_t cols, const float* x, std::size_t ldx,
              std::size_t nx, float* out);
// Defined in int8_avx2.cpp and attention_f16_avx2.cpp, the same condition; the avx512 ones
// (int8_avx512.cpp, attention_f16_avx512.cpp) need KernelPath::Avx512.
void quantize_activations(DType t, const float* x, std::size_t cols, void* out);
void dot_rows_q8(DType t, const std::uint8_t* w, std::size_t cols, const void* xq, std::size_t nx,
                 float* out);
void attention_f16(const float* q, std::size_t nq, std::size_t ldq, const std::uint16_t* k,
                   const std::uint16_t* v, std::size_t m, std::size_t ldk, std::size_t dh,
                   const std::size_t* len, float* scores, float* out, std::size_t ldo);
void to_f16(const float* x, std::size_t n, std::uint16_t* out);
}  // namespace avx2
namespace avx512 {
// Defined in dot_avx2.cpp: dot_rows for F16 rows, sixteen values at a time.
void dot_rows_f16(const std::uint8_t* w, std::size_t cols, const float* x, std::size_t ldx,
                  std::size_t nx, float* out);
// y[r] = dot of F16 weight row r (rows [r0, r1) of `w`, `row_bytes` apart) with the one input
// row x (+ bias[r]): the same sums as dot_rows_f16, a run of rows in one call.
void linear_rows_f16(const std::uint8_t* w, std::size_t row_bytes, std::size_t r0, std::size_t r1,
                     std::size_t cols, const float* x, const float* bias, float* y);
void gemm_q4_k(const std::uint8_t* w, std::size_t row_bytes, std::size_t rows, std::size_t cols,
               const void* xq, std::size_t n, const float* bias, float* y, std::size_t ldy);
void dot_rows_q8(DType t, const std::uint8_t* w, std::size_t cols, const void* xq, std::size_t nx,
                 float* out);
// y[i * ldy + r] = dot of weight row r with quantised activation row i (of nx) (+ bias[r]), for
// the rows of groups [g0, g1) of `w`: the same sums as dot_rows_q8 over the rows as stored.
void dot_rows8_q4_k(const Q4KRows8& w, std::size_t g0, std::size_t g1, const void* xq,
                    std::size_t nx, const float* bias, float* y, std::size_t ldy);
// attention_f16 with sixteen values per instruction (heads of a multiple of 16 values; others
// take the Avx2 code).
void attention_f16(const float* q, std::size_t nq, std::size_t ldq, const std::uint16_t* k,
                   const std::uint16_t* v, std::size_t m, std::size_t ldk, std::size_t dh,
                   const std::size_t* len, float* scores, float* out, std::size_t ldo);
}  // namespace avx512

}  // namespace murmurline::tensor
