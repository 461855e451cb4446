#pragma once
// `murmurline transcode IN OUT`: any audio file the program can read becomes a 16 kHz mono
// WAV file that the transcription path reads as it is.
//
// Reading: WAV files through the program's own reader first (so every form it accepts is
// accepted here too), everything else — and WAV forms only it knows, such as ADPCM — through
// libsndfile (FLAC, Ogg Vorbis, Opus, MP3, AIFF, …). Channels are mixed to their mean.
// Resampling: libsoxr at its high quality, a proper anti-aliasing filter. (The transcription
// path keeps its own linear interpolation; this is a tool for files that arrive at other
// rates.)
// Writing: a temporary file beside OUT, renamed over it once complete, so OUT is either the
// old file or the whole new one; IN may be OUT.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "audio/wav_writer.hpp"

namespace murmurline::cli {

inline constexpr std::uint32_t kTranscodeRate = 16000;

struct TranscodeResult {
  std::uint32_t input_rate = 0;
  unsigned input_channels = 0;
  std::uint64_t frames = 0;  // written, at 16 kHz
  double seconds() const { return static_cast<double>(frames) / kTranscodeRate; }
};

std::expected<TranscodeResult, std::string> transcode_file(
    const std::filesystem::path& in, const std::filesystem::path& out,
    audio::wav::WavOutFormat format = audio::wav::WavOutFormat::Pcm16);

std::string transcoded_text(const std::filesystem::path& out, const TranscodeResult& r);

}  // namespace murmurline::cli
