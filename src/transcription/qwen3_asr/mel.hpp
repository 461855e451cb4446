#pragma once
// Log-mel spectrogram the Qwen3-ASR encoder takes: 128 Slaney mel bands of a 400-point STFT
// (hop 160, reflect-padded by 200) of 16 kHz mono audio, log10, 8-decade clamp, scaled.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace murmurline::transcription::qwen3_asr {

inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::size_t kNfft = 400;
inline constexpr std::size_t kHop = 160;
inline constexpr std::size_t kMels = 128;
inline constexpr std::size_t kBins = kNfft / 2 + 1;

// Band-major [1, 128, frames]: data[band * frames + frame].
struct LogMel {
  std::size_t frames = 0;
  std::vector<float> data;
};

// frames = n / 160 for n >= 201 samples, else 0 (empty).
LogMel compute_qwen3_log_mel(std::span<const float> samples);

const std::array<double, kNfft>& qwen3_hann_window();
// 128 rows of 201 weights, row-major.
const std::vector<double>& qwen3_mel_filters();

}  // namespace murmurline::transcription::qwen3_asr
