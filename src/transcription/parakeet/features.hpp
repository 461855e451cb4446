#pragma once
// The Parakeet TDT front end: 16 kHz samples to normalised 128-band log-mel features.
#include <cstdint>
#include <vector>

#include "transcription/parakeet/error.hpp"

namespace murmurline::transcription::parakeet {

struct ParakeetFeatureConfig {
  unsigned n_mels = 128;
  unsigned hop_length = 160;
  unsigned n_fft = 512;
  unsigned sample_rate = 16000;
  unsigned win_length = 400;
  float preemphasis = 0.97f;
};

// Row-major `n_mels` x `frames` matrix (the layout of an [1, n_mels, T] tensor).
struct FeatureMatrix {
  std::size_t n_mels = 0;
  std::size_t frames = 0;
  std::vector<float> data;
  float at(std::size_t mel, std::size_t t) const { return data[mel * frames + t]; }
};

// Slaney-scale mel filterbank with Slaney area normalisation, `n_mels` x (n_fft/2 + 1),
// built in double precision and stored as float32.
std::vector<float> parakeet_mel_filterbank(unsigned n_fft, unsigned n_mels, unsigned sample_rate);

// Pre-emphasis, zero padding of n_fft/2 on each side, a symmetric Hann window at the
// start of each n_fft frame, power spectrum, mel projection, ln(v + 2^-24), then
// per-band mean/variance normalisation. With a single frame the variance is taken as 0
// (the features are 0) rather than dividing by zero. An empty buffer is refused.
ParakeetResult<FeatureMatrix> compute_tdt_features(std::vector<float> samples, const ParakeetFeatureConfig& config);

}  // namespace murmurline::transcription::parakeet
