#pragma once
// Fused kernels over stored weight rows: a dot product reads the row's blocks directly (a
// block at a time, decoded into registers or a small on-stack buffer), never a converted copy
// of the row or the matrix. Two implementations: portable C++ and AVX2/FMA/F16C, the latter
// chosen at run time when the processor has it (the build itself targets plain x86-64).
#include <cstddef>
#include <cstdint>

#include "tensor/dtype.hpp"

namespace murmurline::tensor {

enum class KernelPath { Portable, Avx2 };

// Avx2 when this processor runs it, else Portable. MURMUR_KERNELS=portable forces the portable
// code (to compare the two on one machine).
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

namespace avx2 {
// False (x untouched) for rows it leaves to the plain version: short, or all -inf.
bool softmax(float* x, std::size_t n);
// Defined in dot_avx2.cpp; call only when kernel_path_available(KernelPath::Avx2).
void unpack_row(DType t, const std::uint8_t* src, float* dst, std::size_t n);
void dot_rows(DType t, const std::uint8_t* w, std::size_t cols, const float* x, std::size_t ldx,
              std::size_t nx, float* out);
}  // namespace avx2

}  // namespace murmurline::tensor
