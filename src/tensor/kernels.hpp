#pragma once
// CPU kernels of the Whisper network. Matrices are row-major 32-bit floats. Quantised weight
// matrices stay in their stored form: products with few inputs (decoder steps) run fused dot
// products over the stored blocks (dot.hpp); products with many inputs (the encoder) unpack a
// tile of weight rows at a time and multiply it with OpenBLAS's cblas_sgemm, except Q4_K, whose
// products with many inputs run on 8-bit activations too (int8_product()). There is one level
// of threads: the kernels' pool splits each product, and OpenBLAS runs single-threaded inside.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tensor/dtype.hpp"

namespace murmurline::tensor {

struct Q4KRows8;

// A weight matrix of `rows` x `cols`: the weights of `rows` outputs over `cols` inputs.
struct Matrix {
  std::size_t rows = 0, cols = 0;
  DType type = DType::F32;
  std::vector<float> f32;              // type F32: the values, owned
  const std::uint8_t* data = nullptr;  // other types: rows of row_bytes bytes each
  std::size_t row_bytes = 0;
  std::shared_ptr<const void> keep;  // what keeps `data` alive (the file mapping, or the copy)
  // Q4_K only, after interleave_for_steps(): the rows rearranged eight at a time (dot.hpp), read
  // by products with few input rows instead of `data`.
  std::shared_ptr<const Q4KRows8> rows8;

  void row_to_f32(std::size_t r, float* out) const;
};

// Where this processor has the Avx512 path: adds the rearranged copy of Q4_K matrices
// (`rows8`), and moves the rows of F16 matrices into a copy (`data` and `keep` then name the
// copy; the pages of the rows' old place are handed back to the kernel, so a file mapping's
// pages leave the resident set). Other matrices and processors are left as they are. For the
// matrices of decoder steps: their products with one input row read the copies in one stream.
// The copies of one call share one buffer (a StepBuffer, in huge pages where the system grants
// them), in the order given (the order in which a step multiplies them), so that a step reads
// its weights as one stream.
void interleave_for_steps(std::span<Matrix* const> ws);
inline void interleave_for_steps(Matrix& w) {
  Matrix* one[] = {&w};
  interleave_for_steps(one);
}

// Opens OpenBLAS (once; later calls answer the first outcome). The products below open it
// themselves on first use and end the process if it cannot be opened, so whoever builds a
// network calls this first, where the failure can still be answered.
std::expected<void, std::string> load_blas();

// Threads of the kernels' pool, the calling thread included (OpenBLAS runs single-threaded
// inside it): the processors of the machine (up to 16), or the count in the environment
// variable MURMUR_THREADS (a whole number from 1 up to 64), read once.
unsigned kernel_threads();
// Runs fn(begin, end) over [0, n) split into up to kernel_threads() parts; small ranges run inline.
void parallel_for(std::size_t n, std::size_t min_per_thread,
                  const std::function<void(std::size_t, std::size_t)>& fn);
// Runs task(i) for every i < count, handed out one at a time to up to kernel_threads() threads
// (or all on the calling thread when `threaded` is false).
void parallel_tasks(std::size_t count, bool threaded, const std::function<void(std::size_t)>& task);

// y[n x w.rows] = x[n x w.cols] * w^T (+ bias).
void linear(const float* x, std::size_t n, const Matrix& w, const float* bias, float* y);
// Whether linear() with n input rows multiplies weights of type t with the input rows quantised
// to 8 bits (dot.hpp): every product of the types that have such products, with fewer than 16
// input rows; Q4_K with any number (its integer products beat unpacking it for sgemm).
bool int8_product(DType t, std::size_t n);
// Single-threaded (see above).
// C[m x n] = A[m x k] * B[n x k]^T with leading dimensions (row strides) lda, ldb, ldc.
void gemm_nt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
             const float* b, std::size_t ldb, float* c, std::size_t ldc, float beta = 0.0f);
// C[m x n] = A[m x k] * B[k x n].
void gemm_nn(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
             const float* b, std::size_t ldb, float* c, std::size_t ldc);

// Each of the n rows of width d, normalised in place (eps 1e-5), then scaled and shifted.
void layer_norm(float* x, std::size_t n, std::size_t d, const float* gamma, const float* beta,
                float eps = 1e-5f);
// x * Phi(x) with the exact error function.
void gelu(float* x, std::size_t n);
// Softmax of one row in place; a row that is all -inf becomes NaN.
void softmax(float* x, std::size_t n);

// out[cout x tout] from in[cin x t] with weights w[cout x cin x k] (as f32), zero padding.
void conv1d(const float* in, std::size_t cin, std::size_t t, const float* w, const float* bias,
            std::size_t cout, std::size_t k, std::size_t stride, std::size_t pad,
            std::vector<float>& out, std::size_t& tout);

// Multi-head scaled dot-product attention: q[n x d] over k, v[m x d] -> out[n x d].
// q is taken as already scaled. With `causal`, query i sees keys 0..offset+i.
void attention(const float* q, std::size_t n, const float* k, const float* v, std::size_t m,
               std::size_t d, std::size_t heads, bool causal, float* out);
// The same over keys and values stored as half-precision floats (for the few query rows of a
// decoder step: one pass over the keys per query row). With `head_major`, k and v hold each
// head's m rows of d / heads together, head after head (to_f16_head_major()), so that one
// head's pass reads one contiguous stretch.
void attention(const float* q, std::size_t n, const std::uint16_t* k, const std::uint16_t* v,
               std::size_t m, std::size_t d, std::size_t heads, bool causal, float* out,
               bool head_major = false);
// x[m x d] as half-precision floats, each head's columns (d / heads of them) gathered
// together: out[(h * m + j) * (d / heads) + c] = x[j * d + h * (d / heads) + c].
void to_f16_head_major(const float* x, std::size_t m, std::size_t d, std::size_t heads,
                       std::uint16_t* out);

}  // namespace murmurline::tensor
