/*
 * Writes a mono WAV file piece by piece to a descriptor it owns and closes. start() lays down the
 * header, append() converts samples to 16-bit or float bytes, adds them and has the length fields
 * rewritten, and finish() patches, syncs and closes. Because the sizes are updated after each
 * block, the file stays readable if writing stops between appends. Data goes through write() at
 * the descriptor's own position and sizes through pwrite(), which leaves that position alone, so
 * the descriptor must be seekable and start at offset 0.
 */
#include "audio/wav_writer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

namespace murmurline::audio::wav {
namespace {

// The RIFF size field counts everything after itself; it must stay within 32 bits.
constexpr std::uint64_t kMaxRiffBytes = 0xFFFFFFFFull;

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_tag(std::vector<std::uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

// Loops because a write may be partial or interrupted. A negative at uses and advances the
// descriptor's position; otherwise the bytes go to that offset.
std::expected<void, std::string> write_all_at(int fd, const std::uint8_t* p, std::size_t n,
                                              off_t at) {
  while (n > 0) {
    ssize_t w = at < 0 ? ::write(fd, p, n) : ::pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    if (at >= 0) at += w;
  }
  return {};
}

std::uint32_t saturated(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFull));
}

}  // namespace

std::array<std::uint8_t, 44> pcm16_header(std::uint16_t channels, std::uint32_t sample_rate,
                                          std::uint64_t data_bytes) {
  std::vector<std::uint8_t> h;
  put_tag(h, "RIFF");
  // 36 is the 44-byte header without its first 8: 32000 data bytes give 32036. Saturated, since
  // data_bytes may exceed what 32 bits hold.
  put32(h, saturated(36 + data_bytes));
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put32(h, 16);
  put16(h, 1);  // PCM
  put16(h, channels);
  put32(h, sample_rate);
  put32(h, sample_rate * channels * 2);
  put16(h, static_cast<std::uint16_t>(channels * 2));
  put16(h, 16);
  put_tag(h, "data");
  put32(h, saturated(data_bytes));
  std::array<std::uint8_t, 44> out;
  // The fields above must add up to exactly 44 bytes, the size of out.
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

std::expected<WavFileWriter, std::string> WavFileWriter::start(int fd, std::uint32_t sample_rate,
                                                               WavOutFormat format) {
  WavFileWriter w(fd, format);
  std::vector<std::uint8_t> h;
  if (format == WavOutFormat::Pcm16) {
    const auto pcm = pcm16_header(1, sample_rate, 0);
    h.assign(pcm.begin(), pcm.end());
  } else {
    put_tag(h, "RIFF");
    put32(h, 0);
    put_tag(h, "WAVE");
    put_tag(h, "fmt ");
    put32(h, 18);
    put16(h, 3);  // IEEE float
    put16(h, 1);
    put32(h, sample_rate);
    put32(h, sample_rate * 4);
    put16(h, 4);
    put16(h, 32);
    put16(h, 0);  // cbSize: non-PCM formats carry it, and a fact chunk with the frame count
    put_tag(h, "fact");
    put32(h, 4);
    put32(h, 0);
    put_tag(h, "data");
    put32(h, 0);
  }
  // 44 for Pcm16 and 58 for Float32; patch_sizes() finds its fields by counting back from this.
  w.header_bytes_ = static_cast<std::uint32_t>(h.size());
  if (auto r = write_all_at(fd, h.data(), h.size(), -1); !r) return std::unexpected(r.error());
  if (auto r = w.patch_sizes(); !r) return std::unexpected(r.error());
  return w;
}

// The source is left with -1 so that its destructor does not close the descriptor now held here.
WavFileWriter::WavFileWriter(WavFileWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      format_(o.format_),
      header_bytes_(o.header_bytes_),
      data_bytes_(o.data_bytes_),
      scratch_(std::move(o.scratch_)) {}

WavFileWriter::~WavFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> WavFileWriter::append(std::span<const float> samples) {
  if (fd_ < 0) return std::unexpected(std::string("the file is already closed"));
  const std::uint64_t add = std::uint64_t{samples.size()} * bytes_per_sample();
  // Checked before anything is written, so a refused block leaves the file as it was.
  if (header_bytes_ - 8 + data_bytes_ + add > kMaxRiffBytes)
    return std::unexpected(std::string("the WAV file has reached its size limit of 4 GiB"));
  scratch_.clear();
  scratch_.reserve(add);
  for (float s : samples) {
    if (format_ == WavOutFormat::Pcm16) {
      // The scale of the program's reader (k / 32768), so a 16-bit sample survives a round
      // trip exactly; full-scale positive values clip to 32767.
      float c = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
      // 0.5 gives 16384, -1.0 gives -32768, and 1.0 rounds to 32768 and is clipped.
      long v = std::clamp<long>(std::lround(c * 32768.0f), -32768, 32767);
      put16(scratch_, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
    } else {
      std::uint32_t bits;
      std::memcpy(&bits, &s, 4);
      put32(scratch_, bits);
    }
  }
  if (auto r = write_all_at(fd_, scratch_.data(), scratch_.size(), -1); !r) return r;
  // Advanced only after the whole block was written, so the length fields do not count a failed
  // one.
  data_bytes_ += add;
  return patch_sizes();
}

std::expected<void, std::string> WavFileWriter::patch_sizes() {
  std::vector<std::uint8_t> b;
  put32(b, static_cast<std::uint32_t>(header_bytes_ - 8 + data_bytes_));
  if (auto r = write_all_at(fd_, b.data(), 4, 4); !r) return r;
  if (format_ == WavOutFormat::Float32) {
    b.clear();
    put32(b, static_cast<std::uint32_t>(frames()));
    // The frame count sits just ahead of the 8-byte data header: 58 - 12 = 46.
    if (auto r = write_all_at(fd_, b.data(), 4, header_bytes_ - 12); !r) return r;
  }
  b.clear();
  put32(b, static_cast<std::uint32_t>(data_bytes_));
  return write_all_at(fd_, b.data(), 4, header_bytes_ - 4);
}

std::expected<void, std::string> WavFileWriter::finish() {
  if (fd_ < 0) return std::unexpected(std::string("the file is already closed"));
  auto sized = patch_sizes();
  int fsynced = ::fsync(fd_);
  // Saved because close() may overwrite errno; if both calls fail, the error of fsync() is the one
  // kept.
  int err = errno;
  int closed = ::close(fd_);
  if (closed != 0 && fsynced == 0) err = errno;
  // Cleared even when a step failed, so that neither the destructor nor a second finish() closes
  // the same number again.
  fd_ = -1;
  if (!sized) return sized;
  if (fsynced != 0 || closed != 0) return std::unexpected(std::string(std::strerror(err)));
  return {};
}

}  // namespace murmurline::audio::wav
