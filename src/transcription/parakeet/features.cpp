#include "transcription/parakeet/features.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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
  if (auto done = log_mel_frames(fe, 0, frames); !done)
    return std::unexpected(ParakeetError::audio("FFT failed: " + done.error()));
  // The samples are no longer needed: their memory goes back before the encoder runs.
  std::vector<float>().swap(x);
  normalise_bands(out.data.data(), frames, 0, cfg.n_mels);
  return out;
}

}  // namespace murmurline::transcription::parakeet
