#pragma once
// WAV files: a reader for PCM (8/16/24/32-bit), IEEE float and WAVE_FORMAT_EXTENSIBLE files,
// and the in-memory 32-bit float writer used for the hosted service.
//
// A WAV header is outside input: nothing is allocated beyond what the file really holds,
// and a sample rate outside kMinSampleRate..kMaxSampleRate is refused (a rate of 0 or a
// tiny rate would otherwise divide by zero or blow up the resampled output).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "murmur_audio/error.hpp"

namespace murmurline::audio::wav {

using murmur_audio::AudioError;

inline constexpr std::uint32_t kMinSampleRate = 1000;
inline constexpr std::uint32_t kMaxSampleRate = 768000;

enum class SampleFormat { Int, Float };

struct WavSpec {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits_per_sample = 16;  // valid bits for extensible files
  std::uint16_t bytes_per_sample = 2;  // container size: block align / channels
  SampleFormat format = SampleFormat::Int;
};

struct WavData {
  WavSpec spec;
  std::vector<float> samples;  // interleaved, in file order, nominally -1..1
};

// The samples of a WAV file block by block, so that a long file never has to be held whole.
// open() reads and checks the header (the same errors as read_wav_file); next() gives the
// following block (interleaved in file order, or one mean per frame when mixing to mono),
// an empty block at the end of the data, or the error of a read that came up short.
// A block stays valid until the next call.
class WavBlockReader {
 public:
  // Only a regular file is read, opened without blocking (core::fs::open_regular_file): a
  // FIFO or a device in its place is refused at once.
  static std::expected<WavBlockReader, AudioError> open(const std::filesystem::path& path,
                                                        bool mix_to_mono);
  // The same, of a file open_regular_file opened (the reader takes the descriptor).
  static std::expected<WavBlockReader, AudioError> open_fd(core::UniqueFd fd, bool mix_to_mono);
  static std::expected<WavBlockReader, AudioError> open_bytes(std::span<const std::uint8_t> bytes,
                                                              bool mix_to_mono);
  // As the samples come out: 1 channel when mixing.
  const WavSpec& spec() const { return spec_; }
  // Samples that next() will give in all, as far as the file holds them.
  std::uint64_t size_hint() const { return size_hint_; }
  // Frames the header's data length announces, whatever the file holds.
  std::uint64_t announced_frames() const { return announced_frames_; }
  // From now on reads only the whole frames the file holds: a file cut short (or whose header
  // was never completed) ends early instead of failing with a short read at its end.
  void stop_at_file_end() { remaining_ = std::min(remaining_, held_samples_); }
  std::expected<std::span<const float>, AudioError> next();

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 16;
  WavBlockReader(std::unique_ptr<std::FILE, FileCloser> file, std::uint64_t file_size, bool mix)
      : file_(std::move(file)), file_size_(file_size), mix_(mix) {}
  std::expected<void, AudioError> read_header();

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::uint64_t file_size_ = 0;  // bounds every allocation: a header's lengths are only claims
  bool mix_ = false;
  bool mixing_ = false;
  WavSpec spec_, file_spec_;
  std::uint64_t remaining_ = 0;  // samples of the data chunk not read yet
  std::uint64_t size_hint_ = 0;
  std::uint64_t announced_frames_ = 0;
  std::uint64_t held_samples_ = 0;  // whole frames the file holds, as interleaved samples
  std::size_t per_block_ = 0;
  std::vector<std::uint8_t> raw_;
  std::unique_ptr<float[]> block_;
};

// Errors are AudioError::Wav with the reader's message: "Ill-formed WAVE file: <reason>",
// "The wave format of the file is not supported.", "Failed to read enough bytes.",
// "The sample has more bits than the destination type." or the OS text.
// With `mix_to_mono` each frame is replaced by the mean of its channels while reading (as
// downmix_to_mono would), and the result's spec says 1 channel.
std::expected<WavData, AudioError> read_wav_file(const std::filesystem::path& path,
                                                 bool mix_to_mono = false);
// The same reader over a WAV file held in memory.
std::expected<WavData, AudioError> read_wav_bytes(std::span<const std::uint8_t> bytes,
                                                  bool mix_to_mono = false);

// Mono 16 kHz 32-bit float WAV with a 40-byte extensible fmt chunk: 68 + 4n bytes.
// Buffers whose data would not fit the 32-bit size fields give AudioError::InvalidInput.
std::expected<std::vector<std::uint8_t>, AudioError> encode_wav_f32(std::span<const float> samples);

}  // namespace murmurline::audio::wav
