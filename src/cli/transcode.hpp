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
// Writing: through the output rule of output_file.hpp (a new file or, when asked, a regular
// file replaced whole; never the input, never a device, FIFO or link to nothing; nothing left
// behind by an interrupted run).
// Damage: an Ogg file (Vorbis, Opus) is checked page by page against what it announces, since
// its decoders step over a damaged page without a word, and a WAV file against its header's
// length: what could be read is written, and the result says what is missing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/wav_writer.hpp"
#include "cli/output_file.hpp"

namespace murmurline::cli {

inline constexpr std::uint32_t kTranscodeRate = 16000;

struct TranscodeResult {
  std::uint32_t input_rate = 0;
  unsigned input_channels = 0;
  std::uint64_t frames = 0;  // written, at 16 kHz
  // The input is damaged or cut short: what is missing, as a sentence naming the input.
  // The output then holds what could be read.
  std::optional<std::string> damage;
  double seconds() const { return static_cast<double>(frames) / kTranscodeRate; }
};

struct TranscodeOptions {
  audio::wav::WavOutFormat format = audio::wav::WavOutFormat::Pcm16;
  bool overwrite = false;  // replace an existing regular file
  OutputWording wording = OutputWording::CommandLine;
};

// The command's exit status for a written output of a damaged input.
inline constexpr int kTranscodeDamagedStatus = 3;

std::expected<TranscodeResult, std::string> transcode_file(const std::filesystem::path& in,
                                                           const std::filesystem::path& out,
                                                           const TranscodeOptions& options = {});

std::string transcoded_text(const std::filesystem::path& out, const TranscodeResult& r);

// Why the app would not transcribe `wav`, found on this side in transcode's words ("the file
// is empty", "not an audio file in a format the program reads (…)", "it is cut short: …");
// nullopt when the app's reader will read it. The file is read through once, as the app will
// (its reader is the program's own). The caller names the file.
std::optional<std::string> transcribe_input_refusal(const std::filesystem::path& wav);

}  // namespace murmurline::cli
