#pragma once
// A mono WAV file written as the samples come: the header first, the data
// appended, and the two size fields kept true after every append, so the file on disk is a
// valid WAV file at each moment (a recorder killed mid-way leaves what it had, readable).
//
// Formats: 16-bit PCM (rounded, clamped to -1..1) or 32-bit IEEE float. Data that would not
// fit the 32-bit size fields is refused, never wrapped.
//
// pcm16_header is the one 16-bit PCM header of the program, its tests and its benchmarks.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace murmurline::audio::wav {

// The 44-byte header of 16-bit PCM: `channels` interleaved at `sample_rate`, then `data_bytes`
// of samples. Sizes past the 32-bit fields saturate (only a test's sparse file goes there).
std::array<std::uint8_t, 44> pcm16_header(std::uint16_t channels, std::uint32_t sample_rate,
                                          std::uint64_t data_bytes);

enum class WavOutFormat { Pcm16, Float32 };

class WavFileWriter {
 public:
  // Takes ownership of `fd`, an empty file open for writing.
  static std::expected<WavFileWriter, std::string> start(int fd, std::uint32_t sample_rate,
                                                         WavOutFormat format);
  WavFileWriter(WavFileWriter&&) noexcept;
  WavFileWriter& operator=(WavFileWriter&&) = delete;
  WavFileWriter(const WavFileWriter&) = delete;
  ~WavFileWriter();

  std::expected<void, std::string> append(std::span<const float> samples);
  // Sizes, fsync, close. The writer is done afterwards, whatever the outcome.
  std::expected<void, std::string> finish();

  std::uint64_t frames() const { return data_bytes_ / bytes_per_sample(); }

 private:
  WavFileWriter(int fd, WavOutFormat format) : fd_(fd), format_(format) {}
  std::uint32_t bytes_per_sample() const { return format_ == WavOutFormat::Pcm16 ? 2 : 4; }
  std::expected<void, std::string> patch_sizes();

  int fd_ = -1;
  WavOutFormat format_;
  std::uint32_t header_bytes_ = 0;
  std::uint64_t data_bytes_ = 0;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace murmurline::audio::wav
