/*
 * Turns audio samples into the encoder's input tensor in two passes. Several threads first window,
 * transform and mel-weight the frames, each writing its own columns of one shared buffer. Once
 * they have joined, a single pass clamps and scales the values against the loudest one, which is
 * not known until the last frame is done. The filter tables and the window are built on first use
 * and then shared read-only.
 */
#include "transcription/whisper/mel.hpp"

#include <fmt/format.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>

namespace murmurline::transcription::whisper {
namespace {

// Linear below 1000 Hz and logarithmic above; the pieces meet at mel 15, since 1000 / (200 / 3) =
// 15. From there 27 mels cover a factor of 6.4, so 6400 Hz is mel 42.
double hz_to_mel(double f) {
  const double f_sp = 200.0 / 3.0, logstep = std::log(6.4) / 27.0;
  if (f < 1000.0) return f / f_sp;
  return 15.0 + std::log(f / 1000.0) / logstep;
}
double mel_to_hz(double m) {
  const double f_sp = 200.0 / 3.0, logstep = std::log(6.4) / 27.0;
  if (m < 15.0) return m * f_sp;
  return 1000.0 * std::exp(logstep * (m - 15.0));
}

std::vector<float> make_filters(std::size_t bands) {
  const double top = hz_to_mel(8000.0);
  // Band m rises from p[m] to its peak at p[m + 1] and falls to zero at p[m + 2], hence two points
  // more than bands.
  std::vector<double> p(bands + 2);
  for (std::size_t i = 0; i < p.size(); ++i)
    p[i] = mel_to_hz(top * static_cast<double>(i) / static_cast<double>(bands + 1));
  std::vector<float> table(bands * kMelBins);
  for (std::size_t m = 0; m < bands; ++m) {
    // Dividing by the width gives wide and narrow triangles the same area. The first of 80 bands
    // ends near 74.5 Hz, so norm is about 0.0268 and bin 1, at 40 Hz, gets 0.926 * 0.0268 =
    // 0.0249.
    const double norm = 2.0 / (p[m + 2] - p[m]);
    for (std::size_t k = 0; k < kMelBins; ++k) {
      const double f = 40.0 * static_cast<double>(k);
      const double up = (f - p[m]) / (p[m + 1] - p[m]);
      const double down = (p[m + 2] - f) / (p[m + 2] - p[m + 1]);
      table[m * kMelBins + k] = static_cast<float>(std::max(0.0, std::min(up, down)) * norm);
    }
  }
  return table;
}

const std::vector<float>& hann() {
  static const std::vector<float> w = [] {
    std::vector<float> v(kMelWindow);
    for (std::size_t j = 0; j < kMelWindow; ++j)
      v[j] = 0.5f * (1.0f - std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(j) /
                                     static_cast<float>(kMelWindow)));
    return v;
  }();
  return w;
}

struct FftrDeleter {
  void operator()(kiss_fftr_state* p) const { kiss_fftr_free(p); }
};
}  // namespace

const std::vector<float>& whisper_mel_filters_80() {
  static const std::vector<float> t = make_filters(80);
  return t;
}
const std::vector<float>& whisper_mel_filters_128() {
  static const std::vector<float> t = make_filters(128);
  return t;
}

// 16000 samples are 100 steps, rounded to 1500, so 3000 frames; no samples give 1500. The added
// frames also leave room for a remainder shorter than one step, so the copy in compute_log_mel()
// fits.
std::size_t mel_content_frames(std::size_t samples) {
  const std::size_t n = samples / kMelHop;
  const std::size_t rounded = (n + kPaddingFrames - 1) / kPaddingFrames * kPaddingFrames;
  return rounded + kPaddingFrames;
}

// A processor count of 0, which the standard library may report when it does not know, gives 2; 7
// gives 6.
unsigned mel_worker_count(unsigned processors) { return std::clamp(processors & ~1u, 2u, 12u); }

std::expected<tensor::Tensor, WhisperError> compute_log_mel(std::span<const float> samples,
                                                            std::uint64_t num_mel_bins,
                                                            const tensor::Device& device) {
  const std::vector<float>* table = nullptr;
  if (num_mel_bins == 80)
    table = &whisper_mel_filters_80();
  else if (num_mel_bins == 128)
    table = &whisper_mel_filters_128();
  else
    return std::unexpected(WhisperError(
        fmt::format("Unsupported num_mel_bins: {} (only 80 and 128 supported)", num_mel_bins)));
  const std::size_t bands = num_mel_bins;
  const std::size_t frames = mel_content_frames(samples.size());
  std::vector<float> signal(frames * kMelHop, 0.0f);
  std::copy(samples.begin(), samples.end(), signal.begin());

  // Each frame is written by exactly one worker, so they share one output buffer.
  std::vector<float> out(bands * frames);
  const unsigned workers = mel_worker_count(std::thread::hardware_concurrency());
  const auto& w = hann();
  auto work = [&](unsigned q) {
    // A plan contains the transform's work buffer, so each worker needs its own.
    std::unique_ptr<kiss_fftr_state, FftrDeleter> plan(
        kiss_fftr_alloc(static_cast<int>(kMelWindow), 0, nullptr, nullptr));
    std::vector<float> x(kMelWindow), power(kMelBins);
    std::vector<kiss_fft_cpx> spec(kMelBins);
    for (std::size_t i = q; i < frames; i += workers) {
      const std::size_t start = i * kMelHop;
      // The last two frames reach past the end of the signal and read zeros there.
      for (std::size_t j = 0; j < kMelWindow; ++j)
        x[j] = start + j < signal.size() ? w[j] * signal[start + j] : 0.0f;
      kiss_fftr(plan.get(), x.data(), spec.data());
      for (std::size_t k = 0; k < kMelBins; ++k) {
        float p = spec[k].r * spec[k].r + spec[k].i * spec[k].i;
        if (k != 0 && k != kMelBins - 1) p += p;  // the mirrored half of a real signal's transform
        power[k] = p;
      }
      for (std::size_t m = 0; m < bands; ++m) {
        const float* row = table->data() + m * kMelBins;
        float e = 0.0f;
        for (std::size_t k = 0; k < kMelBins; ++k) e += power[k] * row[k];
        // The floor keeps the logarithm finite for silence: it gives -10 instead of minus
        // infinity.
        out[m * frames + i] = std::log10(std::max(e, 1e-10f));
      }
    }
  };
  {
    // Leaving this block joins the threads, so out is complete before its maximum is taken.
    std::vector<std::jthread> threads;
    for (unsigned q = 1; q < workers; ++q) threads.emplace_back(work, q);
    work(0);
  }
  const float mx = *std::max_element(out.begin(), out.end());
  // With a peak of 0 the values run from 1 down to (0 - 8) * 0.25 + 1 = -1.
  for (auto& v : out) v = std::max(v, mx - 8.0f) * 0.25f + 1.0f;
  auto t = tensor::make_tensor({1, bands, frames}, std::move(out), device);
  if (!t) return std::unexpected(WhisperError(t.error()));
  return std::move(*t);
}

}  // namespace murmurline::transcription::whisper
