#include "transcription/parakeet/features.hpp"

#include <fmt/format.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <span>

#include "transcription/parakeet/fft.hpp"

namespace murmurline::transcription::parakeet {

std::string fmt_parakeet_error(const ParakeetError& e) {
  switch (e.kind) {
    case ParakeetError::Kind::Io:
      return "IO error: " + e.message;
    case ParakeetError::Kind::Ort:
      return "ONNX Runtime error: " + e.message;
    case ParakeetError::Kind::Audio:
      return "Audio processing error: " + e.message;
    case ParakeetError::Kind::Model:
      return "Model error: " + e.message;
    case ParakeetError::Kind::Tokenizer:
      return "Tokenizer error: " + e.message;
    case ParakeetError::Kind::Config:
      return "Config error: " + e.message;
  }
  return e.message;
}

TranscriptionError parakeet_failure(std::string_view prefix, const ParakeetError& e) {
  std::string message = std::string(prefix) + fmt_parakeet_error(e);
  if (e.missing_file) return TranscriptionError::model_not_found(std::move(message));
  if (e.out_of_memory) return TranscriptionError::out_of_memory(std::move(message));
  return TranscriptionError(std::move(message));
}

namespace {

constexpr double kFSp = 200.0 / 3.0;
constexpr double kMinLogHz = 1000.0;
const double kMinLogMel = kMinLogHz / kFSp;  // 14.999999999999998
const double kLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double f) {
  return f < kMinLogHz ? f / kFSp : kMinLogMel + std::log(f / kMinLogHz) / kLogStep;
}
double mel_to_hz(double m) {
  return m < kMinLogMel ? m * kFSp : kMinLogHz * std::exp(kLogStep * (m - kMinLogMel));
}

}  // namespace

namespace {

// Each band's weights from its first non-zero bin to its last, packed, so the projection reads
// no zeros and no dense matrix is built for it.
struct Band {
  std::size_t first = 0;
  std::vector<float> w;
};

// Calls put(band, bin, weight) for the bins where a band's triangle can be non-zero; every
// other weight is 0. Weights computed in double precision, stored as float32.
template <class Put>
void slaney_weights(unsigned n_fft, unsigned n_mels, unsigned sample_rate, Put&& put) {
  const std::size_t bins = n_fft / 2 + 1;
  const double mel_max = hz_to_mel(sample_rate / 2.0);
  std::vector<double> hz(n_mels + 2);
  for (unsigned i = 0; i < n_mels + 2; ++i) hz[i] = mel_to_hz(i * mel_max / (n_mels + 1));
  const double bin_hz = static_cast<double>(sample_rate) / n_fft;
  for (unsigned i = 0; i < n_mels; ++i) {
    const double lo = hz[i], c = hz[i + 1], hi = hz[i + 2];
    const float norm = static_cast<float>(2.0 / (hi - lo));
    // Outside (lo, hi) the triangle is 0; one bin of margin on each side keeps rounding of the
    // bounds harmless.
    const auto first = static_cast<std::size_t>(std::max(0.0, std::floor(lo / bin_hz) - 1.0));
    const auto last =
        std::min(bins, static_cast<std::size_t>(std::max(0.0, std::ceil(hi / bin_hz) + 2.0)));
    for (std::size_t k = first; k < last; ++k) {
      const double f = static_cast<double>(k) * sample_rate / n_fft;
      const double w = std::max(0.0, std::min((f - lo) / (c - lo), (hi - f) / (hi - c)));
      put(i, k, static_cast<float>(w) * norm);
    }
  }
}

std::vector<Band> packed_bands(unsigned n_fft, unsigned n_mels, unsigned sample_rate) {
  std::vector<Band> bands(n_mels);
  std::vector<std::pair<std::size_t, float>> row;
  unsigned current = 0;
  auto flush = [&] {
    std::size_t b = 0, e = 0;
    for (const auto& [k, w] : row)
      if (w != 0.0f) {
        if (e == 0) b = k;
        e = k + 1;
      }
    if (b < e) {
      bands[current].first = b;
      for (const auto& [k, w] : row)
        if (k >= b && k < e) bands[current].w.push_back(w);
    }
    row.clear();
  };
  slaney_weights(n_fft, n_mels, sample_rate, [&](unsigned band, std::size_t k, float w) {
    if (band != current) {
      flush();
      current = band;
    }
    row.emplace_back(k, w);
  });
  flush();
  return bands;
}

}  // namespace

namespace detail {
namespace {

// Each block starts with its usable size; the data follows (malloc alignment).
constexpr std::size_t kHeader = 64;
constexpr std::size_t kGranule = std::size_t{64} << 10;   // sizes round up to this
constexpr std::size_t kKeepBytes = std::size_t{4} << 20;  // about 80 s of features
constexpr std::size_t kKept = 2;

struct KeptBlocks {
  std::mutex mutex;
  std::array<std::byte*, kKept> blocks{};  // base addresses (header first), or null
};
KeptBlocks& kept() {
  static KeptBlocks k;
  return k;
}
std::size_t usable(const std::byte* base) {
  std::size_t n;
  std::memcpy(&n, base, sizeof n);
  return n;
}

}  // namespace

void* take_feature_block(std::size_t bytes) {
  {
    KeptBlocks& k = kept();
    std::lock_guard lock(k.mutex);
    std::byte** best = nullptr;
    for (auto& b : k.blocks)
      if (b != nullptr && usable(b) >= bytes && (best == nullptr || usable(b) < usable(*best)))
        best = &b;
    if (best != nullptr) {
      std::byte* base = std::exchange(*best, nullptr);
      return base + kHeader;
    }
  }
  const std::size_t size = (bytes + kGranule - 1) / kGranule * kGranule;
  if (size < bytes || size > std::numeric_limits<std::size_t>::max() - kHeader)
    throw std::bad_alloc();
  auto* base = static_cast<std::byte*>(std::malloc(size + kHeader));
  if (base == nullptr) throw std::bad_alloc();
  std::memcpy(base, &size, sizeof size);
  return base + kHeader;
}

void give_feature_block(void* block) noexcept {
  if (block == nullptr) return;
  std::byte* base = static_cast<std::byte*>(block) - kHeader;
  const std::size_t size = usable(base);
  if (size <= kKeepBytes) {
    KeptBlocks& k = kept();
    std::lock_guard lock(k.mutex);
    // An empty slot, else the smallest kept block if it is smaller than this one.
    std::byte** slot = nullptr;
    for (auto& b : k.blocks)
      if (b == nullptr || slot == nullptr || (*slot != nullptr && usable(b) < usable(*slot)))
        slot = &b;
    if (*slot == nullptr || usable(*slot) < size) base = std::exchange(*slot, base);
  }
  std::free(base);
}

}  // namespace detail

std::vector<float> parakeet_mel_filterbank(unsigned n_fft, unsigned n_mels, unsigned sample_rate) {
  const std::size_t bins = n_fft / 2 + 1;
  std::vector<float> fb(static_cast<std::size_t>(n_mels) * bins, 0.0f);
  slaney_weights(n_fft, n_mels, sample_rate,
                 [&](unsigned band, std::size_t k, float w) { fb[band * bins + k] = w; });
  return fb;
}

namespace {

// Gives the pages of a long buffer back to the system as a front-to-back pass leaves them
// behind, so that a long input and its features are not both resident in full. The pages read
// as zeros if touched again; nothing touches them again. Releasing pages has a cost of its own
// (10-30 % of the front end's time on a virtual machine where page-table changes are slow), so
// only inputs whose samples are a real amount of memory next to their features are released.
class ConsumedPages {
 public:
  static constexpr std::size_t kFromBytes = std::size_t{32} << 20;  // about 9 minutes at 16 kHz

  ConsumedPages(float* data, std::size_t n)
      : begin_(reinterpret_cast<std::uintptr_t>(data)), end_(begin_ + n * sizeof(float)) {
    const long page = ::sysconf(_SC_PAGESIZE);
    page_ = page > 0 ? static_cast<std::uintptr_t>(page) : 4096;
    released_ = (begin_ + page_ - 1) & ~(page_ - 1);
    active_ = n * sizeof(float) >= kFromBytes;
  }
  // Everything before element `index` is no longer needed.
  void release_before(std::size_t index) {
    if (!active_) return;
    const std::uintptr_t upto = std::min(end_, begin_ + index * sizeof(float)) & ~(page_ - 1);
    if (upto < released_ + kStep) return;
    ::madvise(reinterpret_cast<void*>(released_), upto - released_, MADV_DONTNEED);
    released_ = upto;
  }

 private:
  static constexpr std::uintptr_t kStep = 4 << 20;  // one call per 4 MiB passed
  std::uintptr_t begin_, end_, page_, released_;
  bool active_ = false;
};

struct FrontEnd {
  const ParakeetFeatureConfig& cfg;
  std::span<const float> y;  // pre-emphasised samples; the padding is implied
  ConsumedPages* consumed;
  std::span<const float> window;
  const std::vector<Band>& bands;
  float* out;  // n_mels x frames
  std::size_t frames;
};

// Frames [begin, end): log-mel values into their columns of the output. Frames go through
// in small groups so that each band's values are stored as one contiguous run.
std::expected<void, std::string> log_mel_frames(const FrontEnd& fe, std::size_t begin,
                                                std::size_t end) {
  const auto& cfg = fe.cfg;
  auto fft = RealFft::create(static_cast<int>(cfg.n_fft));
  if (!fft) return std::unexpected(fft.error());
  const std::size_t n = fe.y.size();
  const std::size_t half = cfg.n_fft / 2;
  const std::size_t bins = half + 1;
  const std::size_t win = cfg.win_length;
  const std::size_t n_mels = cfg.n_mels;
  constexpr std::size_t kGroup = 16;
  // The values past the window stay zero for every frame.
  std::vector<float> frame(cfg.n_fft, 0.0f);
  // The group's power spectra, bin-major: bin k of frame i at k * kGroup + i, so that each
  // band's sums run over the group's frames side by side (each frame's own sum still runs
  // over its bins in order).
  std::vector<float> power(bins * kGroup, 0.0f);
  std::vector<float> group(kGroup * n_mels);
  const float eps = 5.9604645e-8f;  // 2^-24
  for (std::size_t g = begin; g < end; g += kGroup) {
    const std::size_t count = std::min(kGroup, end - g);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t t = g + i;
      // Padded index t*hop + j is sample t*hop + j - half.
      const std::size_t start = t * cfg.hop_length;
      if (start >= half && start - half + win <= n) {
        const float* src = fe.y.data() + (start - half);
        for (std::size_t j = 0; j < win; ++j) frame[j] = src[j] * fe.window[j];
      } else {
        for (std::size_t j = 0; j < win; ++j) {
          const std::size_t p = start + j;
          const float v = p >= half && p - half < n ? fe.y[p - half] : 0.0f;
          frame[j] = v * fe.window[j];
        }
      }
      fft->power_strided(frame, power.data() + i, kGroup);
    }
    for (std::size_t m = 0; m < n_mels; ++m) {
      const Band& b = fe.bands[m];
      float acc[kGroup] = {};
      const float* p = power.data() + b.first * kGroup;
      for (std::size_t k = 0; k < b.w.size(); ++k) {
        const float w = b.w[k];
        for (std::size_t i = 0; i < kGroup; ++i) acc[i] += w * p[k * kGroup + i];
      }
      for (std::size_t i = 0; i < count; ++i) group[m * kGroup + i] = std::log(acc[i] + eps);
    }
    for (std::size_t m = 0; m < n_mels; ++m)
      std::copy_n(group.data() + m * kGroup, count, fe.out + m * fe.frames + g);
    // The next frame starts at padded index (g + count) * hop, sample (g + count) * hop - half.
    const std::size_t next = (g + count) * cfg.hop_length;
    if (next > half) fe.consumed->release_before(next - half);
  }
  return {};
}

// Eight frames at a time, one per lane of an AVX2 register: the windowed frames are laid out
// sample-major (sample j of frame l at j * 8 + l), so that the FFT's butterflies, the band sums
// and the logarithm each run on the eight frames side by side, and each band's eight values go
// to its row of the output in one store. Only for the standard 512-point transform.
namespace lanes8 {

constexpr std::size_t kLanes = 8;
constexpr std::size_t kHalf = 256;  // the 512-point real transform as a 256-point complex one

struct Tables {
  std::array<std::uint8_t, kHalf> bitrev{};
  std::array<float, kHalf / 2> tw_re{}, tw_im{};      // e^{-2 pi i k / 256}
  std::array<float, kHalf + 1> split_c{}, split_s{};  // e^{-pi i k / 256}
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    for (std::size_t n = 0; n < kHalf; ++n) {
      std::size_t r = 0;
      for (std::size_t b = 0; b < 8; ++b) r |= ((n >> b) & 1U) << (7 - b);
      t.bitrev[n] = static_cast<std::uint8_t>(r);
    }
    for (std::size_t k = 0; k < kHalf / 2; ++k) {
      t.tw_re[k] = static_cast<float>(std::cos(2.0 * M_PI * static_cast<double>(k) / kHalf));
      t.tw_im[k] = static_cast<float>(-std::sin(2.0 * M_PI * static_cast<double>(k) / kHalf));
    }
    for (std::size_t k = 0; k <= kHalf; ++k) {
      t.split_c[k] = static_cast<float>(std::cos(M_PI * static_cast<double>(k) / kHalf));
      t.split_s[k] = static_cast<float>(-std::sin(M_PI * static_cast<double>(k) / kHalf));
    }
    return t;
  }();
  return t;
}

bool usable(const ParakeetFeatureConfig& cfg) {
  static const bool cpu = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return cpu && cfg.n_fft == 2 * kHalf;
}

// ln(x) for positive normal x, to about one unit in the last place (the Cephes polynomial).
__attribute__((target("avx2,fma"))) inline __m256 log8(__m256 x) {
  const __m256i bits = _mm256_castps_si256(x);
  __m256 e =
      _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(126)));
  __m256 m = _mm256_castsi256_ps(_mm256_or_si256(
      _mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)), _mm256_set1_epi32(0x3f000000)));
  // m in [0.5, 1): below 1/sqrt(2) use 2m and one less in the exponent.
  const __m256 small = _mm256_cmp_ps(m, _mm256_set1_ps(0.707106781186547524f), _CMP_LT_OQ);
  e = _mm256_sub_ps(e, _mm256_and_ps(_mm256_set1_ps(1.0f), small));
  m = _mm256_sub_ps(_mm256_add_ps(m, _mm256_and_ps(m, small)), _mm256_set1_ps(1.0f));
  const __m256 z = _mm256_mul_ps(m, m);
  __m256 y = _mm256_set1_ps(7.0376836292e-2f);
  for (const float c : {-1.1514610310e-1f, 1.1676998740e-1f, -1.2420140846e-1f, 1.4249322787e-1f,
                        -1.6668057665e-1f, 2.0000714765e-1f, -2.4999993993e-1f, 3.3333331174e-1f})
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(c));
  y = _mm256_mul_ps(_mm256_mul_ps(y, m), z);
  y = _mm256_fmadd_ps(e, _mm256_set1_ps(-2.12194440e-4f), y);
  y = _mm256_fnmadd_ps(_mm256_set1_ps(0.5f), z, y);
  return _mm256_fmadd_ps(e, _mm256_set1_ps(0.693359375f), _mm256_add_ps(m, y));
}

struct alignas(32) Scratch {
  float re[kHalf * kLanes], im[kHalf * kLanes];
  float power[(kHalf + 1) * kLanes];
  float edge[2 * kHalf];  // a frame that reaches into the padding
};

__attribute__((target("avx2,fma"))) void frames(const FrontEnd& fe, Scratch& sc, std::size_t begin,
                                                std::size_t end) {
  const Tables& tb = tables();
  const auto& cfg = fe.cfg;
  const std::size_t n = fe.y.size(), win = cfg.win_length, n_mels = cfg.n_mels;
  const std::size_t hop = cfg.hop_length;
  const float* w = fe.window.data();
  const __m256 eps = _mm256_set1_ps(5.9604645e-8f);  // 2^-24
  alignas(32) float tail[kLanes];
  for (std::size_t g = begin; g < end; g += kLanes) {
    const std::size_t count = std::min(kLanes, end - g);
    // Windowed samples as 256 complex values z[k] = x[2k] + i x[2k+1], in bit-reversed order;
    // past the window and in lanes beyond the last frame they are 0.
    for (std::size_t k = win / 2; k < kHalf; ++k) {
      _mm256_store_ps(sc.re + tb.bitrev[k] * kLanes, _mm256_setzero_ps());
      _mm256_store_ps(sc.im + tb.bitrev[k] * kLanes, _mm256_setzero_ps());
    }
    if (count < kLanes)
      for (std::size_t k = 0; k < kHalf; ++k)
        for (std::size_t l = count; l < kLanes; ++l)
          sc.re[tb.bitrev[k] * kLanes + l] = sc.im[tb.bitrev[k] * kLanes + l] = 0.0f;
    for (std::size_t l = 0; l < count; ++l) {
      // Padded index t*hop + j is sample t*hop + j - half.
      const std::size_t start = (g + l) * hop;
      const float* src;
      if (start >= kHalf && start - kHalf + win <= n) {
        src = fe.y.data() + (start - kHalf);
      } else {
        for (std::size_t j = 0; j < win; ++j) {
          const std::size_t p = start + j;
          sc.edge[j] = p >= kHalf && p - kHalf < n ? fe.y[p - kHalf] : 0.0f;
        }
        src = sc.edge;
      }
      for (std::size_t k = 0; 2 * k + 1 < win; ++k) {
        const std::size_t at = tb.bitrev[k] * kLanes + l;
        sc.re[at] = src[2 * k] * w[2 * k];
        sc.im[at] = src[2 * k + 1] * w[2 * k + 1];
      }
      if (win % 2 == 1) sc.re[tb.bitrev[win / 2] * kLanes + l] = src[win - 1] * w[win - 1];
    }
    // Radix-2 decimation in time.
    for (std::size_t size = 2; size <= kHalf; size *= 2) {
      const std::size_t h = size / 2, step = kHalf / size;
      for (std::size_t b = 0; b < kHalf; b += size) {
        for (std::size_t j = 0; j < h; ++j) {
          const __m256 wr = _mm256_set1_ps(tb.tw_re[j * step]);
          const __m256 wi = _mm256_set1_ps(tb.tw_im[j * step]);
          float* ar = sc.re + (b + j) * kLanes;
          float* ai = sc.im + (b + j) * kLanes;
          float* cr = ar + h * kLanes;
          float* ci = ai + h * kLanes;
          const __m256 xr = _mm256_load_ps(cr), xi = _mm256_load_ps(ci);
          const __m256 tr = _mm256_fmsub_ps(wr, xr, _mm256_mul_ps(wi, xi));
          const __m256 ti = _mm256_fmadd_ps(wr, xi, _mm256_mul_ps(wi, xr));
          const __m256 yr = _mm256_load_ps(ar), yi = _mm256_load_ps(ai);
          _mm256_store_ps(cr, _mm256_sub_ps(yr, tr));
          _mm256_store_ps(ci, _mm256_sub_ps(yi, ti));
          _mm256_store_ps(ar, _mm256_add_ps(yr, tr));
          _mm256_store_ps(ai, _mm256_add_ps(yi, ti));
        }
      }
    }
    // The 512-point spectrum from the 256-point one: X[k] = E[k] + e^{-pi i k/256} O[k], with
    // E and O the transforms of the even and odd samples; then its power.
    const __m256 half = _mm256_set1_ps(0.5f);
    for (std::size_t k = 0; k <= kHalf; ++k) {
      const std::size_t a = (k % kHalf) * kLanes, r = ((kHalf - k) % kHalf) * kLanes;
      const __m256 ar = _mm256_load_ps(sc.re + a), ai = _mm256_load_ps(sc.im + a);
      const __m256 br = _mm256_load_ps(sc.re + r), bi = _mm256_load_ps(sc.im + r);
      // A = Z[k], B = conj(Z[N - k]): E = (A + B) / 2, O = (A - B) / 2i.
      const __m256 er = _mm256_mul_ps(half, _mm256_add_ps(ar, br));
      const __m256 ei = _mm256_mul_ps(half, _mm256_sub_ps(ai, bi));
      const __m256 orr = _mm256_mul_ps(half, _mm256_add_ps(ai, bi));
      const __m256 oi = _mm256_mul_ps(half, _mm256_sub_ps(br, ar));
      const __m256 c = _mm256_set1_ps(tb.split_c[k]), s = _mm256_set1_ps(tb.split_s[k]);
      const __m256 xr = _mm256_add_ps(er, _mm256_fmsub_ps(c, orr, _mm256_mul_ps(s, oi)));
      const __m256 xi = _mm256_add_ps(ei, _mm256_fmadd_ps(c, oi, _mm256_mul_ps(s, orr)));
      _mm256_store_ps(sc.power + k * kLanes, _mm256_fmadd_ps(xr, xr, _mm256_mul_ps(xi, xi)));
    }
    for (std::size_t m = 0; m < n_mels; ++m) {
      const Band& band = fe.bands[m];
      __m256 acc = _mm256_setzero_ps();
      const float* p = sc.power + band.first * kLanes;
      for (std::size_t k = 0; k < band.w.size(); ++k)
        acc = _mm256_fmadd_ps(_mm256_set1_ps(band.w[k]), _mm256_load_ps(p + k * kLanes), acc);
      const __m256 v = log8(_mm256_add_ps(acc, eps));
      float* dst = fe.out + m * fe.frames + g;
      if (count == kLanes) {
        _mm256_storeu_ps(dst, v);
      } else {
        _mm256_store_ps(tail, v);
        std::copy_n(tail, count, dst);
      }
    }
    const std::size_t next = (g + count) * hop;
    if (next > kHalf) fe.consumed->release_before(next - kHalf);
  }
}

__attribute__((target("avx2,fma"))) inline float total(__m256 v) {
  alignas(32) float a[kLanes];
  _mm256_store_ps(a, v);
  return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

// Mean, variance and scaling of each band, with eight running sums per band.
__attribute__((target("avx2,fma"))) void normalise(float* out, std::size_t frames,
                                                   std::size_t n_mels) {
  const std::size_t body = frames / kLanes * kLanes;
  for (std::size_t m = 0; m < n_mels; ++m) {
    float* row = out + m * frames;
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t t = 0; t < body; t += kLanes)
      acc = _mm256_add_ps(acc, _mm256_loadu_ps(row + t));
    float sum = total(acc);
    for (std::size_t t = body; t < frames; ++t) sum += row[t];
    const float mean = sum / static_cast<float>(frames);
    float var = 0.0f;
    if (frames > 1) {
      const __m256 mv = _mm256_set1_ps(mean);
      __m256 sq = _mm256_setzero_ps();
      for (std::size_t t = 0; t < body; t += kLanes) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(row + t), mv);
        sq = _mm256_fmadd_ps(d, d, sq);
      }
      float sqs = total(sq);
      for (std::size_t t = body; t < frames; ++t) sqs += (row[t] - mean) * (row[t] - mean);
      var = sqs / static_cast<float>(frames - 1);
    }
    const float denom_std = std::sqrt(var) + 1e-5f;
    const __m256 mv = _mm256_set1_ps(mean), dv = _mm256_set1_ps(denom_std);
    for (std::size_t t = 0; t < body; t += kLanes)
      _mm256_storeu_ps(row + t, _mm256_div_ps(_mm256_sub_ps(_mm256_loadu_ps(row + t), mv), dv));
    for (std::size_t t = body; t < frames; ++t) row[t] = (row[t] - mean) / denom_std;
  }
}

}  // namespace lanes8

// Mean and variance of each band over its frames, in frame order, then the scaling.
void normalise_bands(float* out, std::size_t frames, std::size_t begin, std::size_t end) {
  for (std::size_t m = begin; m < end; ++m) {
    float* row = out + m * frames;
    float sum = 0.0f;
    for (std::size_t t = 0; t < frames; ++t) sum += row[t];
    const float mean = sum / static_cast<float>(frames);
    float var = 0.0f;
    if (frames > 1) {
      float sq = 0.0f;
      for (std::size_t t = 0; t < frames; ++t) sq += (row[t] - mean) * (row[t] - mean);
      var = sq / static_cast<float>(frames - 1);
    }
    const float denom_std = std::sqrt(var) + 1e-5f;
    for (std::size_t t = 0; t < frames; ++t) row[t] = (row[t] - mean) / denom_std;
  }
}

}  // namespace

ParakeetResult<FeatureMatrix> compute_tdt_features(std::vector<float> x,
                                                   const ParakeetFeatureConfig& cfg) {
  if (x.empty())
    return std::unexpected(ParakeetError::audio("no samples to compute features from"));
  if (cfg.win_length > cfg.n_fft || cfg.n_fft < 2 || cfg.hop_length == 0 || cfg.n_mels == 0)
    return std::unexpected(ParakeetError::config("invalid feature configuration"));
  const std::size_t n = x.size();
  const std::size_t half = cfg.n_fft / 2;

  // Pre-emphasis in place, from the end, so that each step still sees its input sample.
  for (std::size_t i = n - 1; i >= 1; --i) x[i] = x[i] - cfg.preemphasis * x[i - 1];

  std::vector<float> window(cfg.win_length);
  const float two_pi = 6.2831855f;
  const float denom = static_cast<float>(cfg.win_length - 1);
  for (unsigned i = 0; i < cfg.win_length; ++i)
    window[i] = 0.5f - 0.5f * std::cos(two_pi * static_cast<float>(i) / denom);

  const std::size_t frames = (n + 2 * half - cfg.n_fft) / cfg.hop_length + 1;
  // The filterbank, computed afresh for this call, in packed form.
  const std::vector<Band> bands = packed_bands(cfg.n_fft, cfg.n_mels, cfg.sample_rate);

  // Every value is written by the frame loop before anything reads it.
  FeatureMatrix out{cfg.n_mels, frames,
                    FeatureBuffer(static_cast<std::size_t>(cfg.n_mels) * frames)};
  ConsumedPages consumed(x.data(), x.size());
  const FrontEnd fe{cfg, x, &consumed, window, bands, out.data.data(), frames};
  const bool simd = lanes8::usable(cfg);
  if (simd) {
    // Kept per thread: its 10 KiB would be fresh pages on every call if allocated per call.
    thread_local lanes8::Scratch scratch;
    lanes8::frames(fe, scratch, 0, frames);
  } else if (auto done = log_mel_frames(fe, 0, frames); !done) {
    return std::unexpected(ParakeetError::audio("FFT failed: " + done.error()));
  }
  // The samples are no longer needed: their memory goes back before the encoder runs.
  std::vector<float>().swap(x);
  if (simd)
    lanes8::normalise(out.data.data(), frames, cfg.n_mels);
  else
    normalise_bands(out.data.data(), frames, 0, cfg.n_mels);
  return out;
}

}  // namespace murmurline::transcription::parakeet
