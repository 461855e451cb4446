#include "tensor/kernels.hpp"

#include <cblas.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <string>
#include <cmath>
#include <limits>
#include <thread>

namespace murmurline::tensor {
void Matrix::row_to_f32(std::size_t r, float* out) const {
  if (type == DType::F32) {
    std::copy_n(f32.data() + r * cols, cols, out);
    return;
  }
  dequantize_row(type, data + r * row_bytes, out, cols);
}

unsigned kernel_threads() {
  static const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  return n;
}

namespace {
// Workers that live for the process, so that the many small products of a decoder step do not
// pay for starting threads. Callers help run queued parts while they wait, so parts may call
// parallel_for themselves and several callers may share the workers.
class Pool {
 public:
  static Pool& get() {
    static auto* pool = new Pool(kernel_threads() - 1);  // never destroyed: workers may outlive statics
    return *pool;
  }

  void run(std::size_t parts, const std::function<void(std::size_t)>& part) {
    struct Job {
      std::atomic<std::size_t> left;
      std::mutex m;
      std::condition_variable done;
    };
    auto job = std::make_shared<Job>();
    job->left = parts;
    auto finish = [job] {
      if (job->left.fetch_sub(1) == 1) {
        std::lock_guard lock(job->m);
        job->done.notify_all();
      }
    };
    {
      std::lock_guard lock(mutex_);
      for (std::size_t p = 1; p < parts; ++p)
        queue_.push_back([&part, p, finish] {
          part(p);
          finish();
        });
    }
    cv_.notify_all();
    part(0);
    finish();
    while (job->left.load() > 0) {
      if (run_one()) continue;
      std::unique_lock lock(job->m);
      job->done.wait_for(lock, std::chrono::milliseconds(1), [&] { return job->left.load() == 0; });
    }
  }

 private:
  explicit Pool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i)
      std::thread([this] {
        for (;;) {
          std::function<void()> task;
          {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return !queue_.empty(); });
            task = std::move(queue_.front());
            queue_.pop_front();
          }
          task();
        }
      }).detach();
  }
  bool run_one() {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return false;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};
}  // namespace

void parallel_for(std::size_t n, std::size_t min_per_thread, const std::function<void(std::size_t, std::size_t)>& fn) {
  const std::size_t parts = std::min<std::size_t>(kernel_threads(), std::max<std::size_t>(1, n / std::max<std::size_t>(1, min_per_thread)));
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

namespace {
// OpenBLAS starts its thread pool, and lets it spin for a while, as soon as it is loaded. Linked
// into the program, that happens at every start, competing with the window coming up, though
// most runs never touch a Whisper model; so it is loaded on the first product instead.
struct Blas {
  decltype(&cblas_sgemm) sgemm = nullptr;
  decltype(&cblas_sgemv) sgemv = nullptr;
  decltype(&cblas_sdot) sdot = nullptr;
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
    b.sgemv = reinterpret_cast<decltype(&cblas_sgemv)>(::dlsym(lib, "cblas_sgemv"));
    b.sdot = reinterpret_cast<decltype(&cblas_sdot)>(::dlsym(lib, "cblas_sdot"));
    if (!b.sgemm || !b.sgemv || !b.sdot) {
      b.sgemm = nullptr;
      b.error = "its cblas functions are missing";
    }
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

void gemm_nt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
             std::size_t ldb, float* c, std::size_t ldc, float beta) {
  if (m == 0 || n == 0) return;
  blas().sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
              1.0f, a, static_cast<int>(lda), b, static_cast<int>(ldb), beta, c, static_cast<int>(ldc));
}

void gemm_nn(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
             std::size_t ldb, float* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  blas().sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
              static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b, static_cast<int>(ldb), 0.0f, c,
              static_cast<int>(ldc));
}

void linear(const float* x, std::size_t n, const Matrix& w, const float* bias, float* y) {
  if (w.type == DType::F32) {
    if (n == 1)
      blas().sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(w.rows), static_cast<int>(w.cols), 1.0f, w.f32.data(),
                  static_cast<int>(w.cols), x, 1, 0.0f, y, 1);
    else
      gemm_nt(n, w.rows, w.cols, x, w.cols, w.f32.data(), w.cols, y, w.rows);
  } else if (n <= 4) {
    // Few inputs (decoder steps, the output projection): one converted row at a time.
    parallel_for(w.rows, 256, [&](std::size_t b, std::size_t e) {
      std::vector<float> row(w.cols);
      for (std::size_t r = b; r < e; ++r) {
        w.row_to_f32(r, row.data());
        for (std::size_t i = 0; i < n; ++i)
          y[i * w.rows + r] = blas().sdot(static_cast<int>(w.cols), x + i * w.cols, 1, row.data(), 1);
      }
    });
  } else {
    // Many inputs (the encoder): convert the matrix once per call, then one product.
    thread_local std::vector<float> buffer;
    buffer.resize(w.rows * w.cols);
    float* converted = buffer.data();  // workers write through this, not their own buffers
    parallel_for(w.rows, 64, [&w, converted](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) w.row_to_f32(r, converted + r * w.cols);
    });
    gemm_nt(n, w.rows, w.cols, x, w.cols, converted, w.cols, y, w.rows);
  }
  if (bias)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t r = 0; r < w.rows; ++r) y[i * w.rows + r] += bias[r];
}

void layer_norm(float* x, std::size_t n, std::size_t d, const float* gamma, const float* beta, float eps) {
  for (std::size_t i = 0; i < n; ++i) {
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
    for (std::size_t j = 0; j < d; ++j) row[j] = (row[j] - m) * inv * gamma[j] + beta[j];
  }
}

void gelu(float* x, std::size_t n) {
  parallel_for(n, 1 << 16, [x](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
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

void conv1d(const float* in, std::size_t cin, std::size_t t, const float* w, const float* bias, std::size_t cout,
            std::size_t k, std::size_t stride, std::size_t pad, std::vector<float>& out, std::size_t& tout) {
  tout = (t + 2 * pad - k) / stride + 1;
  // Columns: (cin * k) x tout, so that out = w[cout x (cin*k)] * cols.
  std::vector<float> cols(cin * k * tout, 0.0f);
  parallel_for(cin, 8, [&](std::size_t b, std::size_t e) {
    for (std::size_t c = b; c < e; ++c)
      for (std::size_t j = 0; j < k; ++j) {
        float* dst = cols.data() + (c * k + j) * tout;
        for (std::size_t o = 0; o < tout; ++o) {
          const std::ptrdiff_t src = static_cast<std::ptrdiff_t>(o * stride + j) - static_cast<std::ptrdiff_t>(pad);
          if (src >= 0 && static_cast<std::size_t>(src) < t) dst[o] = in[c * t + static_cast<std::size_t>(src)];
        }
      }
  });
  out.assign(cout * tout, 0.0f);
  gemm_nn(cout, tout, cin * k, w, cin * k, cols.data(), tout, out.data(), tout);
  if (bias)
    for (std::size_t c = 0; c < cout; ++c)
      for (std::size_t o = 0; o < tout; ++o) out[c * tout + o] += bias[c];
}

void attention(const float* q, std::size_t n, const float* k, const float* v, std::size_t m, std::size_t d,
               std::size_t heads, bool causal, float* out) {
  const std::size_t dh = d / heads;
  // Threads only pay off for the encoder's long sequences.
  const std::size_t per_head = n * m * dh;
  parallel_for(heads, per_head >= (1u << 20) ? 1 : heads, [&](std::size_t hb, std::size_t he) {
    std::vector<float> scores(n * m);
    for (std::size_t h = hb; h < he; ++h) {
      gemm_nt(n, m, dh, q + h * dh, d, k + h * dh, d, scores.data(), m);
      for (std::size_t i = 0; i < n; ++i) {
        float* row = scores.data() + i * m;
        if (causal)
          for (std::size_t j = i + 1 + (m - n); j < m; ++j) row[j] = -std::numeric_limits<float>::infinity();
        softmax(row, m);
      }
      gemm_nn(n, dh, m, scores.data(), m, v + h * dh, d, out + h * dh, d);
    }
  });
}

}  // namespace murmurline::tensor
