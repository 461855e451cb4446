#include "transcription/parakeet/features.hpp"

#include <fmt/format.h>

#include <cmath>
#include <complex>

#include "transcription/parakeet/fft.hpp"

namespace murmurline::transcription::parakeet {

std::string fmt_parakeet_error(const ParakeetError& e) {
  switch (e.kind) {
    case ParakeetError::Kind::Io: return "IO error: " + e.message;
    case ParakeetError::Kind::Ort: return "ONNX Runtime error: " + e.message;
    case ParakeetError::Kind::Audio: return "Audio processing error: " + e.message;
    case ParakeetError::Kind::Model: return "Model error: " + e.message;
    case ParakeetError::Kind::Tokenizer: return "Tokenizer error: " + e.message;
    case ParakeetError::Kind::Config: return "Config error: " + e.message;
  }
  return e.message;
}

namespace {

constexpr double kFSp = 200.0 / 3.0;
constexpr double kMinLogHz = 1000.0;
const double kMinLogMel = kMinLogHz / kFSp;  // 14.999999999999998
const double kLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double f) { return f < kMinLogHz ? f / kFSp : kMinLogMel + std::log(f / kMinLogHz) / kLogStep; }
double mel_to_hz(double m) { return m < kMinLogMel ? m * kFSp : kMinLogHz * std::exp(kLogStep * (m - kMinLogMel)); }

}  // namespace

std::vector<float> parakeet_mel_filterbank(unsigned n_fft, unsigned n_mels, unsigned sample_rate) {
  const std::size_t bins = n_fft / 2 + 1;
  std::vector<float> fb(static_cast<std::size_t>(n_mels) * bins, 0.0f);
  const double mel_max = hz_to_mel(sample_rate / 2.0);
  std::vector<double> hz(n_mels + 2);
  for (unsigned i = 0; i < n_mels + 2; ++i) hz[i] = mel_to_hz(i * mel_max / (n_mels + 1));
  for (unsigned i = 0; i < n_mels; ++i) {
    const double lo = hz[i], c = hz[i + 1], hi = hz[i + 2];
    const float norm = static_cast<float>(2.0 / (hi - lo));
    for (std::size_t k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * sample_rate / n_fft;
      const double w = std::max(0.0, std::min((f - lo) / (c - lo), (hi - f) / (hi - c)));
      fb[i * bins + k] = static_cast<float>(w) * norm;
    }
  }
  return fb;
}

ParakeetResult<FeatureMatrix> compute_tdt_features(std::vector<float> x, const ParakeetFeatureConfig& cfg) {
  if (x.empty()) return std::unexpected(ParakeetError::audio("no samples to compute features from"));
  if (cfg.win_length > cfg.n_fft || cfg.n_fft < 2 || cfg.hop_length == 0 || cfg.n_mels == 0)
    return std::unexpected(ParakeetError::config("invalid feature configuration"));
  const std::size_t n = x.size();
  const std::size_t half = cfg.n_fft / 2;
  const std::size_t bins = half + 1;

  // Pre-emphasis, written straight into the middle of the padded buffer.
  std::vector<float> padded(n + 2 * half, 0.0f);
  padded[half] = x[0];
  for (std::size_t i = 1; i < n; ++i) padded[half + i] = x[i] - cfg.preemphasis * x[i - 1];
  x.clear();
  x.shrink_to_fit();

  std::vector<float> window(cfg.win_length);
  const float two_pi = 6.2831855f;
  const float denom = static_cast<float>(cfg.win_length - 1);
  for (unsigned i = 0; i < cfg.win_length; ++i)
    window[i] = 0.5f - 0.5f * std::cos(two_pi * static_cast<float>(i) / denom);

  const std::size_t frames = (padded.size() - cfg.n_fft) / cfg.hop_length + 1;
  auto fft = RealFft::create(static_cast<int>(cfg.n_fft));
  if (!fft) return std::unexpected(ParakeetError::audio("FFT failed: " + fft.error()));

  // Non-zero span of each band so the projection skips the zeros.
  const std::vector<float> fb = parakeet_mel_filterbank(cfg.n_fft, cfg.n_mels, cfg.sample_rate);
  std::vector<std::pair<std::size_t, std::size_t>> span(cfg.n_mels, {0, 0});
  for (std::size_t m = 0; m < cfg.n_mels; ++m) {
    std::size_t b = bins, e = 0;
    for (std::size_t k = 0; k < bins; ++k) {
      if (fb[m * bins + k] != 0.0f) {
        b = std::min(b, k);
        e = k + 1;
      }
    }
    span[m] = b < e ? std::pair{b, e} : std::pair{std::size_t{0}, std::size_t{0}};
  }

  FeatureMatrix out{cfg.n_mels, frames, std::vector<float>(static_cast<std::size_t>(cfg.n_mels) * frames)};
  std::vector<float> frame(cfg.n_fft, 0.0f);
  std::vector<std::complex<float>> spec(bins);
  std::vector<float> power(bins);
  const float eps = 5.9604645e-8f;  // 2^-24
  for (std::size_t t = 0; t < frames; ++t) {
    const float* src = padded.data() + t * cfg.hop_length;
    for (unsigned j = 0; j < cfg.win_length; ++j) frame[j] = src[j] * window[j];
    std::fill(frame.begin() + cfg.win_length, frame.end(), 0.0f);
    fft->forward(frame, spec);
    for (std::size_t k = 0; k < bins; ++k) power[k] = spec[k].real() * spec[k].real() + spec[k].imag() * spec[k].imag();
    for (std::size_t m = 0; m < cfg.n_mels; ++m) {
      float acc = 0.0f;
      const float* w = fb.data() + m * bins;
      for (std::size_t k = span[m].first; k < span[m].second; ++k) acc += w[k] * power[k];
      out.data[m * frames + t] = std::log(acc + eps);
    }
  }

  for (std::size_t m = 0; m < cfg.n_mels; ++m) {
    float* row = out.data.data() + m * frames;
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
  return out;
}

}  // namespace murmurline::transcription::parakeet
