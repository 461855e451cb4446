#pragma once
// Sample buffers: mono 32-bit float at 16 kHz, the form every speech engine takes.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "murmur_audio/error.hpp"
#include "transcription/transcribe.hpp"

namespace murmurline::audio::samples {

using murmur_audio::AudioError;
inline constexpr std::uint32_t kTargetRate = 16000;

// Either a view of the caller's own 16 kHz samples (no copy) or a buffer of its own.
class SampleBuffer {
 public:
  explicit SampleBuffer(std::span<const float> view) : view_(view), borrowed_(true) {}
  explicit SampleBuffer(std::vector<float> owned) : owned_(std::move(owned)) {}
  std::span<const float> span() const { return borrowed_ ? view_ : std::span<const float>(owned_); }
  bool borrowed() const { return borrowed_; }
  std::vector<float> to_vector() const { return {span().begin(), span().end()}; }
  // The samples as a buffer of the caller's: its own moved out, a view copied.
  std::vector<float> take() && { return borrowed_ ? to_vector() : std::move(owned_); }
  std::size_t size() const { return span().size(); }

 private:
  std::vector<float> owned_;
  std::span<const float> view_;
  bool borrowed_ = false;
};

// Samples: a view at 16 kHz, else resampled (a rate outside the WAV reader's accepted range
// is AudioError::InvalidInput). WavFile: read, mixed down, resampled; errors AudioError::Wav.
// A view borrows `input`, which must outlive the result.
std::expected<SampleBuffer, AudioError> read_wav_mono_16k(const transcription::AudioInput& input);

// The same samples as read_wav_mono_16k, handed to `sink` in blocks of bounded size as they
// are decoded (a WAV file is never held whole); `sink` returns false to stop early. A block
// is valid only during its call. Errors as read_wav_mono_16k's, possibly after some blocks.
std::expected<void, AudioError> for_each_block_16k(
    const transcription::AudioInput& input,
    const std::function<bool(std::span<const float>)>& sink);

// Linear interpolation; output length floor(len / (rate / 16000)); positions past the last
// pair repeat the last sample. A rate of 0 gives an empty buffer.
std::vector<float> resample_to_16k(std::span<const float> input, std::uint32_t rate);

// Mean of each frame of `channels` samples; a short last frame over what it has.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels);

// Scales so the peak is 0.8; a peak below 1e-10 leaves the samples as they are.
std::vector<float> normalize_peak(std::span<const float> input);
// The same, on the caller's own buffer.
void normalize_peak_in_place(std::span<float> samples);

}  // namespace murmurline::audio::samples
