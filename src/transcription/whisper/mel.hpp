#pragma once
// Log-mel spectrogram of the Whisper encoder: 400-sample frames every 160 samples (10 ms at
// 16 kHz), periodic Hann window, Slaney-style mel filterbank (80 or 128 bands), log10 clamped
// to 8 decades below the loudest value and scaled to about [-1, 1]. The signal is padded with
// zeros so that the spectrogram has at least 1500 frames more than the signal's whole steps.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tensor/tensor.hpp"
#include "transcription/whisper/error.hpp"

namespace murmurline::transcription::whisper {

inline constexpr std::size_t kMelHop = 160;
inline constexpr std::size_t kMelWindow = 400;
inline constexpr std::size_t kMelBins = 201;  // frequency bins of the 400-point transform
inline constexpr std::size_t kPaddingFrames = 1500;

// Row-major tables, one row of 201 weights per band.
const std::vector<float>& whisper_mel_filters_80();
const std::vector<float>& whisper_mel_filters_128();

// Frames of the spectrogram of n samples: whole steps rounded up to a multiple of 1500, plus 1500.
std::size_t mel_content_frames(std::size_t samples);
// Worker threads for a processor count: lowered to even, then kept within 2..12.
unsigned mel_worker_count(unsigned processors);

// Tensor (1, num_mel_bins, content frames), band by band.
std::expected<tensor::Tensor, WhisperError> compute_log_mel(std::span<const float> samples,
                                                            std::uint64_t num_mel_bins,
                                                            const tensor::Device& device);

}  // namespace murmurline::transcription::whisper
