#include "audio/samples.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "audio/wav.hpp"

namespace murmurline::audio::samples {

namespace {

std::size_t resampled_length(std::uint64_t len, double ratio) {
  const double m_real = std::floor(static_cast<double>(len) / ratio);
  if (!(m_real > 0)) return 0;  // also not-a-number
  return m_real >= static_cast<double>(std::numeric_limits<std::size_t>::max())
             ? std::numeric_limits<std::size_t>::max()
             : static_cast<std::size_t>(m_real);
}

// resample_to_16k over input that arrives in pieces: the same outputs, in order, each given
// as soon as the samples it interpolates between are there. `len` is the whole input's length.
class StreamResampler {
 public:
  StreamResampler(std::uint32_t rate, std::uint64_t len)
      : ratio_(static_cast<double>(rate) / static_cast<double>(kTargetRate)),
        len_(len),
        m_(len == 0 || rate == 0 ? 0 : resampled_length(len, ratio_)) {}
  std::size_t output_length() const { return m_; }
  // Most outputs one push of `n` samples can give.
  std::size_t max_out(std::size_t n) const {
    return static_cast<std::size_t>(static_cast<double>(n) / ratio_) + 2;
  }

  // `in` continues the input; writes the outputs it completes to `out`, returns their number.
  std::size_t push(std::span<const float> in, float* out) {
    const std::uint64_t avail = base_ + in.size();
    std::size_t produced = 0;
    for (; k_ < m_; ++k_) {
      const double x = static_cast<double>(k_) * ratio_;
      const auto j = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
      if (j + 1 < len_) {
        if (j + 1 >= avail) break;
        // j + 1 >= base_: everything before was given by earlier pushes.
        const double a = j >= base_ ? in[j - base_] : prev_;
        const double b = in[j + 1 - base_];
        out[produced++] = static_cast<float>(a + (b - a) * (x - static_cast<double>(j)));
      } else {
        if (len_ > avail) break;
        out[produced++] = len_ - 1 >= base_ ? in[len_ - 1 - base_] : prev_;
      }
    }
    if (!in.empty()) prev_ = in.back();
    base_ = avail;
    return produced;
  }

 private:
  double ratio_;
  std::uint64_t len_;
  std::size_t m_;
  std::uint64_t base_ = 0;  // input index of the next push's first sample
  std::size_t k_ = 0;       // next output index
  float prev_ = 0.0f;       // the sample just before base_
};

// Feeds 16 kHz blocks of a file to `sink`; `on_length` first learns how many there will be
// (as far as the file holds them).
template <class OnLength, class Sink>
std::expected<void, AudioError> stream_wav_16k(const std::filesystem::path& path,
                                               OnLength&& on_length, Sink&& sink) {
  auto reader = wav::WavBlockReader::open(path, /*mix_to_mono=*/true);
  if (!reader) return std::unexpected(reader.error());
  const std::uint32_t rate = reader->spec().sample_rate;
  if (rate == kTargetRate) {
    on_length(reader->size_hint());
    for (;;) {
      auto block = reader->next();
      if (!block) return std::unexpected(block.error());
      if (block->empty() || !sink(*block)) return {};
    }
  }
  StreamResampler resampler(rate, reader->size_hint());
  on_length(resampler.output_length());
  std::unique_ptr<float[]> out;
  std::size_t out_capacity = 0;
  for (;;) {
    auto block = reader->next();
    if (!block) return std::unexpected(block.error());
    if (block->empty()) return {};
    if (const std::size_t need = resampler.max_out(block->size()); need > out_capacity) {
      out.reset(new float[need]);
      out_capacity = need;
    }
    const std::size_t n = resampler.push(*block, out.get());
    if (!sink(std::span<const float>(out.get(), n))) return {};
  }
}

}  // namespace

std::expected<SampleBuffer, AudioError> read_wav_mono_16k(const transcription::AudioInput& input) {
  if (auto* s = std::get_if<transcription::Samples>(&input)) {
    if (s->sample_rate == kTargetRate) return SampleBuffer(std::span<const float>(s->samples));
    if (s->sample_rate < wav::kMinSampleRate || s->sample_rate > wav::kMaxSampleRate)
      return std::unexpected(AudioError::invalid_input(
          fmt::format("sample rate {} Hz is outside {} to {} Hz", s->sample_rate,
                      wav::kMinSampleRate, wav::kMaxSampleRate)));
    return SampleBuffer(resample_to_16k(s->samples, s->sample_rate));
  }
  // Straight into a buffer of the final size: no whole-file buffer at the file's rate, and
  // nothing cleared that is about to be written.
  std::vector<float> out;
  auto done = stream_wav_16k(
      std::get<transcription::WavFile>(input).path,
      [&](std::uint64_t n) { out.reserve(static_cast<std::size_t>(n)); },
      [&](std::span<const float> block) {
        out.insert(out.end(), block.begin(), block.end());
        return true;
      });
  if (!done) return std::unexpected(done.error());
  return SampleBuffer(std::move(out));
}

std::expected<void, AudioError> for_each_block_16k(
    const transcription::AudioInput& input,
    const std::function<bool(std::span<const float>)>& sink) {
  if (std::holds_alternative<transcription::WavFile>(input))
    return stream_wav_16k(
        std::get<transcription::WavFile>(input).path, [](std::uint64_t) {}, sink);
  auto whole = read_wav_mono_16k(input);
  if (!whole) return std::unexpected(whole.error());
  sink(whole->span());
  return {};
}

std::vector<float> resample_to_16k(std::span<const float> s, std::uint32_t rate) {
  if (s.empty() || rate == 0) return {};
  StreamResampler resampler(rate, s.size());
  // Written in full by the one push: no need to clear it first.
  std::vector<float> out;
  out.reserve(resampler.output_length());
  constexpr std::size_t kPiece = 1 << 14;
  std::unique_ptr<float[]> buf(new float[resampler.max_out(kPiece)]);
  for (std::size_t at = 0; at < s.size(); at += kPiece) {
    const std::size_t n = resampler.push(s.subspan(at, std::min(kPiece, s.size() - at)), buf.get());
    out.insert(out.end(), buf.get(), buf.get() + n);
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
  normalize_peak_in_place(out);
  return out;
}

void normalize_peak_in_place(std::span<float> samples) {
  float peak = 0.0f;
  for (float x : samples) peak = std::fmax(peak, std::fabs(x));
  if (peak < 1e-10f) return;
  const float gain = 0.8f / peak;
  for (float& x : samples) x *= gain;
}

}  // namespace murmurline::audio::samples
