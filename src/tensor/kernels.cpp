#include "tensor/kernels.hpp"

#include <cblas.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "tensor/dot.hpp"

namespace murmurline::tensor {
void Matrix::row_to_f32(std::size_t r, float* out) const {
  if (type == DType::F32) {
    std::copy_n(f32.data() + r * cols, cols, out);
    return;
  }
  unpack_row(type, data + r * row_bytes, out, cols);
}

unsigned kernel_threads() {
  static const unsigned n = [] {
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    if (const char* asked = std::getenv("MURMUR_THREADS")) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(asked, &end, 10);
      if (end != asked && *end == '\0' && v > 0)
        count = static_cast<unsigned>(std::min<unsigned long>(v, 64));
    }
    return std::clamp(count, 1u, 64u);
  }();
  return n;
}

namespace {
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Workers that live for the process, so that the many small products of a decoder step do not
// pay for starting threads. A product is posted into one of a few slots as a job of numbered
// parts that every thread claims from one counter; the caller runs parts too, and while it
// waits for the others it helps with any other job in flight, so parts may call parallel_for
// themselves and several callers may share the workers (when every slot is taken, a job runs
// on its caller alone).
//
// A decoder step is some fifty products of a few dozen microseconds each: waking a sleeping
// thread for each would cost about as much as the product (more on a virtual machine, where an
// idle processor must be woken too). So a worker that has just run a part keeps looking for the
// next one, pausing in between, for up to kSpin (longer than the gaps between the products of
// a step, shorter than a time slice: on a busy machine a spinning thread spends the share of
// the processor that it will miss when the next part comes); only then does it sleep on the
// condition variable, and a poster wakes sleepers only when there are any. At rest every
// worker sleeps.
class Pool {
 public:
  static Pool& get() {
    static auto* pool =
        new Pool(kernel_threads() - 1);  // never destroyed: workers may outlive statics
    return *pool;
  }

  void run(std::size_t parts, const std::function<void(std::size_t)>& part) {
    Job job{&part, parts};
    Slot* slot = nullptr;
    for (Slot& s : slots_) {
      Job* none = nullptr;
      if (s.job.load(std::memory_order_relaxed) == nullptr &&
          s.job.compare_exchange_strong(none, &job)) {
        slot = &s;
        break;
      }
    }
    if (!slot) {
      for (std::size_t p = 0; p < parts; ++p) part(p);
      return;
    }
    posted_.fetch_add(1);
    if (sleepers_.load() > 0) {
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    }
    work(job);
    while (job.done.load(std::memory_order_acquire) < parts)
      if (!help()) cpu_relax();
    // No worker may still be looking at the job once it is gone.
    slot->job.store(nullptr);
    while (slot->readers.load() > 0) cpu_relax();
  }

 private:
  static constexpr std::size_t kSlots = 16;
  static constexpr auto kSpin = std::chrono::microseconds(100);

  struct Job {
    const std::function<void(std::size_t)>* part;
    std::size_t parts;
    std::atomic<std::size_t> next{0}, done{0};
  };
  struct alignas(64) Slot {
    std::atomic<Job*> job{nullptr};
    std::atomic<int> readers{0};  // threads that may be claiming parts of `job`
  };

  // Runs unclaimed parts of the job; whether it ran any.
  static bool work(Job& job) {
    bool any = false;
    for (std::size_t p; (p = job.next.fetch_add(1, std::memory_order_relaxed)) < job.parts;) {
      (*job.part)(p);
      job.done.fetch_add(1, std::memory_order_release);
      any = true;
    }
    return any;
  }
  // Runs unclaimed parts of any job in flight.
  bool help() {
    bool any = false;
    for (Slot& s : slots_) {
      if (s.job.load(std::memory_order_relaxed) == nullptr) continue;
      s.readers.fetch_add(1);
      if (Job* job = s.job.load()) any |= work(*job);
      s.readers.fetch_sub(1);
    }
    return any;
  }

  explicit Pool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i)
      std::thread([this] {
        auto last = std::chrono::steady_clock::now();
        for (unsigned idle = 0;;) {
          const std::uint64_t seen = posted_.load();
          if (help()) {
            idle = 0;
            last = std::chrono::steady_clock::now();
            continue;
          }
          if (++idle % 64 != 0 || std::chrono::steady_clock::now() - last < kSpin) {
            cpu_relax();
            continue;
          }
          std::unique_lock lock(mutex_);
          sleepers_.fetch_add(1);
          cv_.wait(lock, [&] { return posted_.load() != seen; });
          sleepers_.fetch_sub(1);
          idle = 0;
          last = std::chrono::steady_clock::now();
        }
      }).detach();
  }

  Slot slots_[kSlots];
  std::atomic<std::uint64_t> posted_{0};  // jobs posted so far
  std::atomic<int> sleepers_{0};          // workers asleep, or about to be, on cv_
  std::mutex mutex_;
  std::condition_variable cv_;
};
}  // namespace

void parallel_for(std::size_t n, std::size_t min_per_thread,
                  const std::function<void(std::size_t, std::size_t)>& fn) {
  const std::size_t parts = std::min<std::size_t>(
      kernel_threads(), std::max<std::size_t>(1, n / std::max<std::size_t>(1, min_per_thread)));
  if (parts <= 1) {
    fn(0, n);
    return;
  }
  const std::size_t step = (n + parts - 1) / parts;
  Pool::get().run(parts, [&](std::size_t p) {
    const std::size_t b = p * step, e = std::min(n, b + step);
    if (b < e) fn(b, e);
  });
}

void parallel_tasks(std::size_t count, bool threaded,
                    const std::function<void(std::size_t)>& task) {
  if (!threaded || count <= 1 || kernel_threads() == 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  const std::size_t parts = std::min<std::size_t>(kernel_threads(), count);
  Pool::get().run(parts, [&](std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) task(i);
  });
}

namespace {
// OpenBLAS starts its thread pool, and lets it spin for a while, as soon as it is loaded. Linked
// into the program, that happens at every start, competing with the window coming up, though
// most runs never touch a Whisper model; so it is loaded on the first product instead.
struct Blas {
  decltype(&cblas_sgemm) sgemm = nullptr;
  std::string error;
};

const Blas& blas_library() {
  static const Blas loaded = [] {
    Blas b;
    void* lib = nullptr;
    for (const char* name : {MURMUR_OPENBLAS_LIBDIR "/libopenblas.so.0", "libopenblas.so.0"}) {
      if ((lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
      if (const char* e = ::dlerror()) b.error = e;
    }
    if (!lib) return b;
    b.sgemm = reinterpret_cast<decltype(&cblas_sgemm)>(::dlsym(lib, "cblas_sgemm"));
    if (!b.sgemm) b.error = "its cblas functions are missing";
    // Every product is split over the kernels' own pool, each part one single-threaded call:
    // OpenBLAS's threads on top of the pool's only wait for each other.
    if (auto set = reinterpret_cast<void (*)(int)>(::dlsym(lib, "openblas_set_num_threads")))
      set(1);
    return b;
  }();
  return loaded;
}

// Products run only on a network that load_blas() let through.
const Blas& blas() {
  const Blas& b = blas_library();
  if (!b.sgemm) std::abort();
  return b;
}
}  // namespace

std::expected<void, std::string> load_blas() {
  const Blas& b = blas_library();
  if (!b.sgemm) return std::unexpected("OpenBLAS could not be loaded: " + b.error);
  return {};
}

void gemm_nt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
             const float* b, std::size_t ldb, float* c, std::size_t ldc, float beta) {
  if (m == 0 || n == 0) return;
  blas().sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n),
               static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b, static_cast<int>(ldb), beta,
               c, static_cast<int>(ldc));
}

void gemm_nn(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
             const float* b, std::size_t ldb, float* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  blas().sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
               static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b, static_cast<int>(ldb), 0.0f,
               c, static_cast<int>(ldc));
}

namespace {
// Below this many input rows a product runs the fused dot products: each weight row is
// decoded once, in registers, against all inputs. From it on, the weights are unpacked a tile
// of rows at a time into a buffer that a single-threaded sgemm multiplies with every input.
constexpr std::size_t kFusedMaxInputs = 16;
// Multiply-adds under which a product stays on the calling thread.
constexpr std::size_t kThreadedWork = std::size_t{1} << 18;

const std::uint8_t* row_ptr(const Matrix& w, std::size_t r) {
  return w.type == DType::F32 ? reinterpret_cast<const std::uint8_t*>(w.f32.data() + r * w.cols)
                              : w.data + r * w.row_bytes;
}

// Tiles of weight rows: twice as many as kernel threads (so that a slow thread can be made up
// for), of at most 512 rows, each a multiple of 16 rows where the matrix allows. Every sgemm
// call packs all inputs again, so the fewer the tiles, the less that costs.
std::size_t tile_rows(std::size_t rows) {
  const std::size_t threads = kernel_threads();
  std::size_t tiles = std::max<std::size_t>(2 * threads, (rows + 511) / 512);
  tiles = (tiles + threads - 1) / threads * threads;
  const std::size_t t = (rows + tiles - 1) / tiles;
  return std::max<std::size_t>(1, std::min(rows, (t + 15) / 16 * 16));
}

// Asks the kernel to reclaim the whole pages of [p, p + n) now: a file mapping's pages leave
// this process's resident set (a later read maps them again from the file); memory of any other
// kind keeps its contents (it would go to swap, never be zeroed). Advice only: a kernel
// without it leaves the pages where they are.
void release_pages(const std::uint8_t* p, std::size_t n) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT);
}

float* scratch(std::size_t n) {
  // Grows only; its contents are never read before being written, so it is never cleared.
  thread_local std::unique_ptr<float[]> buf;
  thread_local std::size_t size = 0;
  if (size < n) {
    buf.reset(new float[n]);
    size = n;
  }
  return buf.get();
}

// The same for the calling thread's quantised activations.
std::uint8_t* scratch_bytes(std::size_t n) {
  thread_local std::unique_ptr<std::uint8_t[]> buf;
  thread_local std::size_t size = 0;
  if (size < n) {
    buf.reset(new std::uint8_t[n]);
    size = n;
  }
  return buf.get();
}
}  // namespace

bool int8_product(DType t, std::size_t n) {
  return int8_dot_type(t) && (n < kFusedMaxInputs || t == DType::Q4_K);
}

void linear(const float* x, std::size_t n, const Matrix& w, const float* bias, float* y) {
  if (n == 0 || w.rows == 0) return;
  const bool threaded = n * w.rows * w.cols >= kThreadedWork;
  if (n < kFusedMaxInputs && w.rows8 && best_kernel_path() == KernelPath::Avx512) {
    const std::size_t stride = q8_row_bytes(w.type, w.cols);
    std::uint8_t* xq = scratch_bytes(n * stride);
    for (std::size_t i = 0; i < n; ++i)
      quantize_activations(KernelPath::Avx512, w.type, x + i * w.cols, w.cols, xq + i * stride);
    const Q4KRows8& w8 = *w.rows8;
    const std::size_t groups = w8.groups();
    if (!threaded || kernel_threads() == 1) {
      avx512::dot_rows8_q4_k(w8, 0, groups, xq, n, bias, y, w.rows);
      return;
    }
    // About four parts per thread, each a run of groups of eight rows.
    parallel_for(groups, std::max<std::size_t>(2, groups / (4 * kernel_threads())),
                 [&](std::size_t b, std::size_t e) {
                   avx512::dot_rows8_q4_k(w8, b, e, xq, n, bias, y, w.rows);
                 });
    return;
  }
  if (n < kFusedMaxInputs) {
    const std::size_t per_task =
        std::max<std::size_t>(16, (w.rows + 4 * kernel_threads() - 1) / (4 * kernel_threads()));
    // Quantised weights meet 8-bit activations, each input row quantised once here.
    const bool int8 = int8_product(w.type, n);
    const KernelPath path = best_kernel_path();
    const std::uint8_t* xq = nullptr;
    if (int8) {
      const std::size_t stride = q8_row_bytes(w.type, w.cols);
      std::uint8_t* buf = scratch_bytes(n * stride);
      for (std::size_t i = 0; i < n; ++i)
        quantize_activations(path, w.type, x + i * w.cols, w.cols, buf + i * stride);
      xq = buf;
    }
    // One input row against F16 weights (a decoder step): a task's rows in one call.
    const bool f16_step = n == 1 && path == KernelPath::Avx512 && w.type == DType::F16;
    parallel_tasks((w.rows + per_task - 1) / per_task, threaded, [&](std::size_t task) {
      const std::size_t b = task * per_task, e = std::min(w.rows, b + per_task);
      if (f16_step) {
        avx512::linear_rows_f16(w.data, w.row_bytes, b, e, w.cols, x, bias, y);
        return;
      }
      float out[kFusedMaxInputs];
      for (std::size_t r = b; r < e; ++r) {
        if (int8)
          dot_rows_q8(path, w.type, row_ptr(w, r), w.cols, xq, n, out);
        else
          dot_rows(path, w.type, row_ptr(w, r), w.cols, x, w.cols, n, out);
        const float add = bias ? bias[r] : 0.0f;
        for (std::size_t i = 0; i < n; ++i) y[i * w.rows + r] = out[i] + add;
      }
    });
    return;
  }
  if (int8_product(w.type, n)) {
    // Every input row quantised once (in parallel), then runs of weight rows (a multiple of 16,
    // several per thread) each against all of them.
    const KernelPath path = best_kernel_path();
    const std::size_t stride = q8_row_bytes(w.type, w.cols);
    std::uint8_t* xq = scratch_bytes(n * stride);
    parallel_for(n, 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i)
        quantize_activations(path, w.type, x + i * w.cols, w.cols, xq + i * stride);
    });
    constexpr std::size_t kRun = 64;
    parallel_tasks((w.rows + kRun - 1) / kRun, threaded, [&](std::size_t task) {
      const std::size_t r0 = task * kRun, rows = std::min(kRun, w.rows - r0);
      gemm_q8(path, w.type, row_ptr(w, r0), w.row_bytes, rows, w.cols, xq, n,
              bias ? bias + r0 : nullptr, y + r0, w.rows);
    });
    return;
  }
  const std::size_t tile = tile_rows(w.rows);
  parallel_tasks((w.rows + tile - 1) / tile, threaded, [&](std::size_t task) {
    const std::size_t r0 = task * tile, rows = std::min(tile, w.rows - r0);
    const float* b;
    if (w.type == DType::F32) {
      b = w.f32.data() + r0 * w.cols;
    } else {
      float* buf = scratch(rows * w.cols);
      for (std::size_t r = 0; r < rows; ++r)
        unpack_row(w.type, row_ptr(w, r0 + r), buf + r * w.cols, w.cols);
      b = buf;
    }
    gemm_nt(n, rows, w.cols, x, w.cols, b, w.cols, y + r0, w.rows);
    if (bias)
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t r = 0; r < rows; ++r) y[i * w.rows + r0 + r] += bias[r0 + r];
  });
}

void interleave_for_steps(std::span<Matrix* const> ws) {
  if (best_kernel_path() != KernelPath::Avx512) return;
  auto q4_k = [](const Matrix& w) {
    return w.type == DType::Q4_K && w.cols % 256 == 0 && w.rows > 0 && w.data;
  };
  auto f16 = [](const Matrix& w) { return w.type == DType::F16 && w.rows > 0 && w.data; };
  // Each copy starts on a cache line.
  auto bytes = [&](const Matrix& w) -> std::size_t {
    if (q4_k(w)) return interleaved_q4_k_bytes(w.rows, w.cols);
    if (f16(w)) return (w.rows * w.row_bytes + 63) / 64 * 64;
    return 0;
  };
  std::size_t total = 0;
  for (const Matrix* w : ws) total += bytes(*w);
  if (total == 0) return;
  auto buf = std::make_shared<StepBuffer>(total);
  std::uint8_t* at = buf->data();
  for (Matrix* w : ws) {
    const std::size_t n = bytes(*w);
    if (n == 0) continue;
    if (q4_k(*w)) {
      auto rows8 =
          std::make_shared<Q4KRows8>(interleave_q4_k(w->data, w->row_bytes, w->rows, w->cols, at));
      rows8->end = buf->data() + buf->size();
      rows8->keep = buf;
      w->rows8 = std::move(rows8);
    } else {
      // Half-precision rows as they are, moved out of the file's small pages, which are let go.
      const std::size_t len = w->rows * w->row_bytes;
      std::memcpy(at, w->data, len);
      release_pages(w->data, len);
      w->data = at;
      w->keep = buf;
    }
    at += n;
  }
}

void layer_norm(float* x, std::size_t n, std::size_t d, const float* gamma, const float* beta,
                float eps) {
  parallel_for(n, std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(1, d)),
               [=](std::size_t rb, std::size_t re) {
                 for (std::size_t i = rb; i < re; ++i) {
                   float* row = x + i * d;
                   double mean = 0;
                   for (std::size_t j = 0; j < d; ++j) mean += row[j];
                   mean /= static_cast<double>(d);
                   double var = 0;
                   for (std::size_t j = 0; j < d; ++j) {
                     const double c = row[j] - mean;
                     var += c * c;
                   }
                   var /= static_cast<double>(d);
                   const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
                   const float m = static_cast<float>(mean);
                   for (std::size_t j = 0; j < d; ++j)
                     row[j] = (row[j] - m) * inv * gamma[j] + beta[j];
                 }
               });
}

void gelu(float* x, std::size_t n) {
  parallel_for(n, 1 << 16, [x](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
  });
}

void softmax(float* x, std::size_t n) {
  if (n == 0) return;
  const float mx = *std::max_element(x, x + n);
  if (mx == -std::numeric_limits<float>::infinity()) {
    std::fill(x, x + n, std::numeric_limits<float>::quiet_NaN());
    return;
  }
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - mx);
    sum += x[i];
  }
  const float inv = static_cast<float>(1.0 / sum);
  for (std::size_t i = 0; i < n; ++i) x[i] *= inv;
}

void conv1d(const float* in, std::size_t cin, std::size_t t, const float* w, const float* bias,
            std::size_t cout, std::size_t k, std::size_t stride, std::size_t pad,
            std::vector<float>& out, std::size_t& tout) {
  tout = (t + 2 * pad - k) / stride + 1;
  // Columns: (cin * k) x tout, so that out = w[cout x (cin*k)] * cols.
  std::vector<float> cols(cin * k * tout, 0.0f);
  parallel_for(cin, 8, [&](std::size_t b, std::size_t e) {
    for (std::size_t c = b; c < e; ++c)
      for (std::size_t j = 0; j < k; ++j) {
        float* dst = cols.data() + (c * k + j) * tout;
        for (std::size_t o = 0; o < tout; ++o) {
          const std::ptrdiff_t src =
              static_cast<std::ptrdiff_t>(o * stride + j) - static_cast<std::ptrdiff_t>(pad);
          if (src >= 0 && static_cast<std::size_t>(src) < t)
            dst[o] = in[c * t + static_cast<std::size_t>(src)];
        }
      }
  });
  out.resize(cout * tout);
  const std::size_t ck = cin * k;
  const std::size_t per_task = std::max<std::size_t>(8, cout / (2 * kernel_threads()));
  parallel_tasks(
      (cout + per_task - 1) / per_task, cout * ck * tout >= kThreadedWork, [&](std::size_t task) {
        const std::size_t c0 = task * per_task, rows = std::min(per_task, cout - c0);
        gemm_nn(rows, tout, ck, w + c0 * ck, ck, cols.data(), tout, out.data() + c0 * tout, tout);
        if (bias)
          for (std::size_t c = c0; c < c0 + rows; ++c)
            for (std::size_t o = 0; o < tout; ++o) out[c * tout + o] += bias[c];
      });
}

void attention(const float* q, std::size_t n, const float* k, const float* v, std::size_t m,
               std::size_t d, std::size_t heads, bool causal, float* out) {
  if (n == 0 || heads == 0) return;
  const std::size_t dh = d / heads;
  // Parts of one head and a run of query rows each, about four per thread, so that threads that
  // other programs hold up are made up for;
  // each part's products run single-threaded inside it, so there is one level of threads.
  const std::size_t threads = kernel_threads();
  std::size_t chunks = std::max<std::size_t>(1, (4 * threads + heads - 1) / heads);
  chunks = std::min(chunks, n);
  const std::size_t rows_per = (n + chunks - 1) / chunks;
  chunks = (n + rows_per - 1) / rows_per;
  const bool threaded = n * m * dh * heads >= kThreadedWork;
  parallel_tasks(heads * chunks, threaded, [&](std::size_t task) {
    const std::size_t h = task / chunks, i0 = (task % chunks) * rows_per,
                      rows = std::min(rows_per, n - i0);
    float* scores = scratch(rows * m);
    gemm_nt(rows, m, dh, q + i0 * d + h * dh, d, k + h * dh, d, scores, m);
    for (std::size_t i = 0; i < rows; ++i) {
      float* row = scores + i * m;
      if (causal)
        for (std::size_t j = i0 + i + 1 + (m - n); j < m; ++j)
          row[j] = -std::numeric_limits<float>::infinity();
      attention_softmax(row, m);
    }
    gemm_nn(rows, dh, m, scores, m, v + h * dh, d, out + i0 * d + h * dh, d);
  });
}

void to_f16_head_major(const float* x, std::size_t m, std::size_t d, std::size_t heads,
                       std::uint16_t* out) {
  const std::size_t dh = d / heads;
  const KernelPath path = best_kernel_path();
  parallel_for(heads, 1, [&](std::size_t hb, std::size_t he) {
    for (std::size_t h = hb; h < he; ++h)
      for (std::size_t j = 0; j < m; ++j)
        to_f16(path, x + j * d + h * dh, dh, out + (h * m + j) * dh);
  });
}

void attention(const float* q, std::size_t n, const std::uint16_t* k, const std::uint16_t* v,
               std::size_t m, std::size_t d, std::size_t heads, bool causal, float* out,
               bool head_major) {
  if (n == 0 || m == 0 || heads == 0) return;
  const std::size_t dh = d / heads;
  // Parts of one head and a run of query rows, about four per thread.
  const std::size_t want = std::max<std::size_t>(1, 4 * kernel_threads() / heads);
  const std::size_t rows_per = (n + std::min(n, want) - 1) / std::min(n, want);
  const std::size_t chunks = (n + rows_per - 1) / rows_per;
  const bool threaded = n * m * dh * heads >= kThreadedWork;
  const KernelPath path = best_kernel_path();
  parallel_tasks(heads * chunks, threaded, [&](std::size_t task) {
    const std::size_t h = task / chunks, i0 = (task % chunks) * rows_per,
                      rows = std::min(rows_per, n - i0);
    float* scores = scratch(m);
    std::size_t len[64];
    for (std::size_t i0r = 0; i0r < rows; i0r += 64) {
      const std::size_t nr = std::min<std::size_t>(64, rows - i0r);
      for (std::size_t i = 0; i < nr; ++i)
        len[i] = causal ? std::min(m, i0 + i0r + i + 1 + (m - n)) : m;
      const std::size_t at = head_major ? h * m * dh : h * dh, ldk = head_major ? dh : d;
      attention_f16(path, q + (i0 + i0r) * d + h * dh, nr, d, k + at, v + at, m, ldk, dh, len,
                    scores, out + (i0 + i0r) * d + h * dh, d);
    }
  });
}

}  // namespace murmurline::tensor
