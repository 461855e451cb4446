#include "audio/samples.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "audio/wav.hpp"

namespace murmurline::audio::samples {

std::expected<SampleBuffer, AudioError> read_wav_mono_16k(const transcription::AudioInput& input) {
  if (auto* s = std::get_if<transcription::Samples>(&input)) {
    if (s->sample_rate == kTargetRate) return SampleBuffer(std::span<const float>(s->samples));
    if (s->sample_rate < wav::kMinSampleRate || s->sample_rate > wav::kMaxSampleRate)
      return std::unexpected(AudioError::invalid_input(
          fmt::format("sample rate {} Hz is outside {} to {} Hz", s->sample_rate,
                      wav::kMinSampleRate, wav::kMaxSampleRate)));
    return SampleBuffer(resample_to_16k(s->samples, s->sample_rate));
  }
  const auto& file = std::get<transcription::WavFile>(input);
  auto data = wav::read_wav_file(file.path, /*mix_to_mono=*/true);
  if (!data) return std::unexpected(data.error());
  std::vector<float> mono = std::move(data->samples);
  if (data->spec.sample_rate == kTargetRate) return SampleBuffer(std::move(mono));
  return SampleBuffer(resample_to_16k(mono, data->spec.sample_rate));
}

std::vector<float> resample_to_16k(std::span<const float> s, std::uint32_t rate) {
  if (s.empty() || rate == 0) return {};
  const double ratio = static_cast<double>(rate) / static_cast<double>(kTargetRate);
  const double m_real = std::floor(static_cast<double>(s.size()) / ratio);
  std::size_t m = 0;
  if (m_real > 0 && !std::isnan(m_real))
    m = m_real >= static_cast<double>(std::numeric_limits<std::size_t>::max())
            ? std::numeric_limits<std::size_t>::max()
            : static_cast<std::size_t>(m_real);
  const std::size_t len = s.size();
  std::vector<float> out(m);
  for (std::size_t k = 0; k < m; ++k) {
    const double x = static_cast<double>(k) * ratio;
    // Through a signed integer: one instruction, and x is never negative here.
    const auto j = static_cast<std::size_t>(static_cast<std::int64_t>(x));
    if (j + 1 < len) {
      const double a = s[j], b = s[j + 1];
      out[k] = static_cast<float>(a + (b - a) * (x - static_cast<double>(j)));
    } else {
      out[k] = s[len - 1];
    }
  }
  return out;
}

std::vector<float> downmix_to_mono(std::span<const float> in, std::uint16_t channels) {
  if (channels <= 1) return {in.begin(), in.end()};
  std::vector<float> out;
  out.reserve((in.size() + channels - 1) / channels);
  for (std::size_t start = 0; start < in.size(); start += channels) {
    const std::size_t end = std::min(in.size(), start + channels);
    float sum = 0.0f;
    for (std::size_t k = start; k < end; ++k) sum += in[k];
    out.push_back(sum / static_cast<float>(end - start));
  }
  return out;
}

std::vector<float> normalize_peak(std::span<const float> in) {
  std::vector<float> out(in.begin(), in.end());
  float peak = 0.0f;
  for (float x : in) peak = std::fmax(peak, std::fabs(x));
  if (peak < 1e-10f) return out;
  const float gain = 0.8f / peak;
  for (float& x : out) x *= gain;
  return out;
}

}  // namespace murmurline::audio::samples
