/*
 * Chooses the kernel path for this processor and routes each operation to the matching code, with
 * plain loops for the portable dot product. The dispatchers trust the path they are given and do
 * not check it, so a caller that names one must first know that it is available. The Avx512 path
 * has its own code here only for F16 dot products and otherwise runs the AVX2 functions.
 */
#include "tensor/dot.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tensor/kernels.hpp"

namespace murmurline::tensor {
namespace {

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("f16c");
}

// Elements decoded at a time: one K-type super-block, eight 32-element blocks.
constexpr std::size_t kChunk = 256;

void dot_rows_portable(DType t, const std::uint8_t* w, std::size_t cols, const float* x,
                       std::size_t ldx, std::size_t nx, float* out) {
  const TypeInfo info = type_info(t);
  // Cleared first because every chunk adds its partial sum.
  for (std::size_t i = 0; i < nx; ++i) out[i] = 0.0f;
  alignas(64) float buf[kChunk];
  for (std::size_t c = 0; c < cols; c += kChunk) {
    const std::size_t cnt = std::min(kChunk, cols - c);
    const float* wf;
    if (t == DType::F32) {
      wf = reinterpret_cast<const float*>(w) + c;
    } else {
      // c is a multiple of 256, so the division is exact for 32- and 256-element blocks: for Q8_0,
      // c = 256 skips 8 blocks of 34 bytes, 272 bytes.
      dequantize_row(t, w + c / info.block_elems * info.block_bytes, buf, cnt);
      wf = buf;
    }
    for (std::size_t i = 0; i < nx; ++i) {
      const float* xi = x + i * ldx + c;
      // Independent partial sums, so that the compiler can keep several in flight.
      float s[8] = {};
      std::size_t j = 0;
      for (; j + 8 <= cnt; j += 8)
        for (std::size_t l = 0; l < 8; ++l) s[l] += wf[j + l] * xi[j + l];
      for (; j < cnt; ++j) s[0] += wf[j] * xi[j];
      out[i] += ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    }
  }
}

bool cpu_has_avx512() {
  __builtin_cpu_init();
  // AVX2 is required too, since this path still runs AVX2 code for other work.
  return cpu_has_avx2() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
}

}  // namespace

bool kernel_path_available(KernelPath p) {
  static const bool avx2 = cpu_has_avx2(), avx512 = cpu_has_avx512();
  return p == KernelPath::Portable || (p == KernelPath::Avx2 ? avx2 : avx512);
}

KernelPath best_kernel_path() {
  static const KernelPath best = [] {
    // Read once, on the first call; later changes to the variable have no effect. Unknown values
    // count as unset, and avx2 on a processor without it ends at Portable.
    const char* force = std::getenv("MURMUR_KERNELS");
    if (force && std::strcmp(force, "portable") == 0) return KernelPath::Portable;
    const bool narrow = force && std::strcmp(force, "avx2") == 0;
    if (!narrow && kernel_path_available(KernelPath::Avx512)) return KernelPath::Avx512;
    return kernel_path_available(KernelPath::Avx2) ? KernelPath::Avx2 : KernelPath::Portable;
  }();
  return best;
}

const char* kernel_path_name(KernelPath p) {
  return p == KernelPath::Avx512 ? "avx512" : p == KernelPath::Avx2 ? "avx2" : "portable";
}

void unpack_row(KernelPath p, DType t, const std::uint8_t* src, float* dst, std::size_t n) {
  if (p != KernelPath::Portable)
    avx2::unpack_row(t, src, dst, n);
  else
    dequantize_row(t, src, dst, n);
}

void dot_rows(KernelPath p, DType t, const std::uint8_t* w, std::size_t cols, const float* x,
              std::size_t ldx, std::size_t nx, float* out) {
  // Tested before the general branch, which would otherwise send F16 on Avx512 to the AVX2 code.
  if (p == KernelPath::Avx512 && t == DType::F16)
    avx512::dot_rows_f16(w, cols, x, ldx, nx, out);
  else if (p != KernelPath::Portable)
    avx2::dot_rows(t, w, cols, x, ldx, nx, out);
  else
    dot_rows_portable(t, w, cols, x, ldx, nx, out);
}

void attention_softmax(KernelPath p, float* x, std::size_t n) {
  // A false return leaves x untouched, so the plain version still starts from the original scores.
  if (p != KernelPath::Portable && avx2::softmax(x, n)) return;
  softmax(x, n);
}

}  // namespace murmurline::tensor
