/*
 * Decodes WAV data from a file, a descriptor or a memory buffer into float samples, and encodes
 * mono float samples into a WAV image in memory. Opening ends in a stdio stream on which
 * read_header() walks the chunks up to the first data byte, checks the format and sizes the
 * buffers. next() relies on that stream position and those fields, so it runs only after the
 * header was accepted; it decodes a run of whole frames and can average them to mono in place.
 * read_all() repeats this until an empty block and collects the result.
 */
#include "audio/wav.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "core/fs.hpp"

namespace murmurline::audio::wav {
namespace {

constexpr const char* kShortRead = "Failed to read enough bytes.";
constexpr const char* kUnsupported = "The wave format of the file is not supported.";
constexpr const char* kTooWide = "The sample has more bits than the destination type.";

constexpr std::uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint8_t kFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

AudioError ill_formed(const std::string& reason) {
  return AudioError::wav("Ill-formed WAVE file: " + reason);
}

// Reads little-endian header fields and counts the bytes taken; the stream stays owned by the
// caller. The count starts at 0 on construction, so pos() is a file offset only if the stream
// stood at its start.
class Reader {
 public:
  explicit Reader(std::FILE* f) : f_(f) {}
  // False at end of file (or a read error, kept in error()).
  bool read(void* dst, std::size_t n) {
    std::size_t got = std::fread(dst, 1, n, f_);
    pos_ += got;
    return got == n;
  }
  // Reads and discards instead of seeking: a seek can move past the end without an error, whereas
  // this notices a chunk length larger than the file.
  bool skip(std::uint64_t n) {
    char buf[4096];
    while (n > 0) {
      std::size_t step = n < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf;
      if (!read(buf, step)) return false;
      n -= step;
    }
    return true;
  }
  std::optional<std::uint16_t> u16() {
    std::uint8_t b[2];
    if (!read(b, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }
  std::optional<std::uint32_t> u32() {
    std::uint8_t b[4];
    if (!read(b, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }
  // The error for a read that came up short: the OS text for an I/O error, else end of file.
  AudioError short_read() const {
    // strerror(0) would describe success, so an unset errno is reported as EIO.
    if (std::ferror(f_)) return AudioError::wav(std::strerror(errno ? errno : EIO));
    return AudioError::wav(kShortRead);
  }
  std::uint64_t pos() const { return pos_; }

 private:
  std::FILE* f_;
  std::uint64_t pos_ = 0;
};

// Declares var as an optional to be read with *var. It needs a Reader named r in scope, and being
// several statements it cannot be the body of an unbraced if.
#define WAV_TRY_READ(var, expr) \
  auto var = (expr);            \
  if (!var) return std::unexpected(r.short_read())

// Parses one fmt chunk of len bytes and leaves the stream just behind it; read_header() skips a
// pad byte. An accepted spec has at least 1 channel, at least 1 byte per sample and 1 to 8 *
// bytes_per_sample valid bits; the divisions and shifts later on depend on that.
std::expected<WavSpec, AudioError> read_fmt_chunk(Reader& r, std::uint32_t len) {
  if (len < 16) return std::unexpected(ill_formed("invalid fmt chunk size"));
  WAV_TRY_READ(tag, r.u16());
  WAV_TRY_READ(channels, r.u16());
  WAV_TRY_READ(rate, r.u32());
  WAV_TRY_READ(byte_rate, r.u32());
  WAV_TRY_READ(block_align, r.u16());
  WAV_TRY_READ(bits, r.u16());
  if (*channels == 0) return std::unexpected(ill_formed("file contains zero channels"));
  // A block align of 8 over 2 channels is 4 bytes per sample. A quotient of 0 fails the next check
  // unless bits is 0 too, which is refused further down.
  const std::uint32_t bytes_per_sample = *block_align / *channels;
  if (bytes_per_sample > 8191 || *bits > 8 * bytes_per_sample)
    return std::unexpected(ill_formed("sample bits exceeds size of sample"));
  // Compared in 64 bits, since the product can exceed 32. Stereo 16-bit at 44100 Hz needs 4 *
  // 44100 = 176400.
  if (static_cast<std::uint64_t>(*byte_rate) !=
      static_cast<std::uint64_t>(*block_align) * static_cast<std::uint64_t>(*rate))
    return std::unexpected(ill_formed("inconsistent fmt chunk"));
  if (*bits % 8 != 0) return std::unexpected(ill_formed("bits per sample is not a multiple of 8"));
  if (*bits == 0) return std::unexpected(ill_formed("bits per sample is 0"));

  WavSpec spec;
  spec.channels = *channels;
  spec.sample_rate = *rate;
  spec.bits_per_sample = *bits;
  spec.bytes_per_sample = static_cast<std::uint16_t>(bytes_per_sample);
  std::uint64_t consumed = 16;

  switch (*tag) {
    case 1: {  // PCM
      bool ex = false;
      if (len == 18 || len == 40)
        ex = true;
      else if (len != 16)
        return std::unexpected(ill_formed("unexpected fmt chunk size"));
      if (ex) {
        WAV_TRY_READ(cb, r.u16());
        (void)cb;
        consumed += 2;
        if (*bits != 8 && *bits != 16 && *bits != 24)
          return std::unexpected(ill_formed("bits per sample is not 8 or 16"));
      }
      spec.format = SampleFormat::Int;
      break;
    }
    case 3: {  // IEEE float
      if (len == 18) {
        WAV_TRY_READ(cb, r.u16());
        consumed += 2;
        if (*cb != 0) return std::unexpected(ill_formed("unexpected WAVEFORMATEX size"));
      } else if (len != 16) {
        return std::unexpected(ill_formed("unexpected fmt chunk size"));
      }
      if (*bits != 32) return std::unexpected(ill_formed("bits per sample is not 32"));
      spec.format = SampleFormat::Float;
      break;
    }
    case 0xFFFE: {  // WAVE_FORMAT_EXTENSIBLE
      if (len < 40) return std::unexpected(ill_formed("unexpected fmt chunk size"));
      WAV_TRY_READ(cb, r.u16());
      if (*cb != 22) return std::unexpected(ill_formed("unexpected WAVEFORMATEXTENSIBLE size"));
      WAV_TRY_READ(valid_bits, r.u16());
      WAV_TRY_READ(mask, r.u32());
      (void)mask;
      std::uint8_t guid[16];
      if (!r.read(guid, 16)) return std::unexpected(r.short_read());
      // The extension size (2), valid bits (2), mask (4) and GUID (16) make 24, so 40 bytes are
      // consumed in this case.
      consumed += 24;
      if (std::memcmp(guid, kPcmGuid, 16) == 0)
        spec.format = SampleFormat::Int;
      else if (std::memcmp(guid, kFloatGuid, 16) == 0)
        spec.format = SampleFormat::Float;
      else
        return std::unexpected(AudioError::wav(kUnsupported));
      // Valid bits may be fewer than the container holds, such as 24 in 4 bytes, and need not be a
      // multiple of 8. Zero keeps the value of the bits field.
      if (*valid_bits != 0) spec.bits_per_sample = *valid_bits;
      if (spec.bits_per_sample > 8 * spec.bytes_per_sample)
        return std::unexpected(ill_formed("sample bits exceeds size of sample"));
      break;
    }
    default:
      return std::unexpected(AudioError::wav(kUnsupported));
  }
  // Steps over bytes the case above did not use: a PCM chunk of 40 bytes has 18 consumed and 22
  // left.
  if (len > consumed && !r.skip(len - consumed)) return std::unexpected(r.short_read());
  return spec;
}

}  // namespace

// Header checks: everything up to the first sample of the data chunk.
std::expected<void, AudioError> WavBlockReader::read_header() {
  Reader r(file_.get());
  char tag[4];
  if (!r.read(tag, 4)) return std::unexpected(r.short_read());
  if (std::memcmp(tag, "RIFF", 4) != 0) return std::unexpected(ill_formed("no RIFF tag found"));
  WAV_TRY_READ(riff_len, r.u32());
  (void)riff_len;
  if (!r.read(tag, 4)) return std::unexpected(r.short_read());
  if (std::memcmp(tag, "WAVE", 4) != 0) return std::unexpected(ill_formed("no WAVE tag found"));

  std::optional<WavSpec> spec;
  std::uint32_t data_len = 0;
  // Other chunks may stand before data in any order, but fmt must be among them; a repeated fmt
  // replaces the earlier one. A file with no data chunk ends in a short read.
  for (;;) {
    char id[4];
    if (!r.read(id, 4)) return std::unexpected(r.short_read());
    WAV_TRY_READ(len, r.u32());
    if (std::memcmp(id, "fmt ", 4) == 0) {
      auto s = read_fmt_chunk(r, *len);
      if (!s) return std::unexpected(s.error());
      spec = *s;
      if (*len % 2 == 1 && !r.skip(1)) return std::unexpected(r.short_read());
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!spec) return std::unexpected(ill_formed("missing fmt chunk"));
      data_len = *len;
      break;
    } else {
      // Odd chunks are followed by a pad byte, so a length of 5 skips 6. Widened to 64 bits
      // because 0xFFFFFFFF + 1 would wrap to 0.
      if (!r.skip(static_cast<std::uint64_t>(*len) + (*len % 2)))
        return std::unexpected(r.short_read());
    }
  }
  if (data_len % spec->bytes_per_sample != 0)
    return std::unexpected(ill_formed("data chunk length is not a multiple of sample size"));
  const std::uint64_t n_samples = data_len / spec->bytes_per_sample;
  if (n_samples % spec->channels != 0)
    return std::unexpected(ill_formed("invalid data chunk length"));
  if (spec->sample_rate < kMinSampleRate || spec->sample_rate > kMaxSampleRate)
    return std::unexpected(
        ill_formed(fmt::format("sample rate {} Hz is outside {} to {} Hz", spec->sample_rate,
                               kMinSampleRate, kMaxSampleRate)));
  // spec_ describes the samples handed out and may become mono below; file_spec_ keeps the stored
  // layout that next() decodes.
  spec_ = *spec;
  file_spec_ = *spec;
  remaining_ = n_samples;
  announced_frames_ = n_samples / spec->channels;
  // A file without samples is accepted: next() returns an empty block at once, so the buffers stay
  // unallocated and the decoder checks below do not apply.
  if (n_samples == 0) return {};
  const std::uint16_t bps = spec->bytes_per_sample;
  const std::uint16_t bits = spec->bits_per_sample;
  if (spec->format == SampleFormat::Float) {
    if (bps != 4) return std::unexpected(AudioError::wav(kUnsupported));
  } else {
    if (bps > 4) return std::unexpected(AudioError::wav(kTooWide));
    // next() decodes one-byte samples without a shift, so all 8 bits must be valid.
    if (bits > 8 * bps || (bps == 1 && bits != 8))
      return std::unexpected(AudioError::wav(kUnsupported));
  }
  // The header's length is a claim: no more than the file can hold.
  const std::uint64_t left = file_size_ > r.pos() ? file_size_ - r.pos() : 0;
  // If the header claims 1000 16-bit samples in stereo but 202 bytes are left, kept is 101; mixing
  // hints 50 values, and held_samples_ rounds down to 100, the last whole frame.
  const std::uint64_t kept = std::min<std::uint64_t>(n_samples, left / bps);
  mixing_ = mix_ && spec->channels > 1;
  size_hint_ = mixing_ ? kept / spec->channels : kept;
  held_samples_ = kept - kept % spec->channels;
  if (mixing_) spec_.channels = 1;
  // Whole frames per block, so mixing never splits one.
  const std::size_t channels = spec->channels;
  // Stereo 16-bit gives 65536 / 4 = 16384 frames, so 32768 samples per block and 65536 raw bytes.
  per_block_ = std::max<std::size_t>(1, kBlockBytes / (bps * channels)) * channels;
  raw_.resize(per_block_ * bps);
  // Blocks are written in full before they are read: no need to clear them.
  block_.reset(new float[per_block_]);
  return {};
}

// remaining_ alone decides whether there is more: it counts interleaved samples of the file, not
// mixed values, and reaches 0 at the end of the data or after a failure.
std::expected<std::span<const float>, AudioError> WavBlockReader::next() {
  if (remaining_ == 0) return std::span<const float>();
  const WavSpec& spec = file_spec_;
  const std::uint16_t bps = spec.bytes_per_sample;
  const std::uint16_t bits = spec.bits_per_sample;
  const std::size_t channels = spec.channels;
  // A multiple of channels, because per_block_ and remaining_ both are.
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, per_block_));
  const std::size_t got_bytes = std::fread(raw_.data(), 1, count * bps, file_.get());
  if (got_bytes != count * bps) {
    // A short block is dropped whole, and later calls report the end of the data rather than read
    // again.
    remaining_ = 0;
    if (std::ferror(file_.get()))
      return std::unexpected(AudioError::wav(std::strerror(errno ? errno : EIO)));
    return std::unexpected(AudioError::wav(kShortRead));
  }
  remaining_ -= count;
  // For 16 bits the scale is 1/32768, so -32768 becomes -1.0 and 32767 lands just under 1.0.
  const float scale = 1.0f / static_cast<float>(1ull << (bits - 1));
  const unsigned shift = 8u * bps - bits;  // valid bits are left-justified in their container
  float* dst = block_.get();
  const std::uint8_t* src = raw_.data();
  if (spec.format == SampleFormat::Float) {
    // Float samples are taken bit for bit, without scaling or clamping, so values beyond -1..1 and
    // NaN pass through. Like the 16-bit path, this copy presumes a little-endian host.
    std::memcpy(dst, src, count * 4);
  } else if (bps == 2 && shift == 0) {
    for (std::size_t k = 0; k < count; ++k) {
      std::int16_t x;
      std::memcpy(&x, src + 2 * k, 2);
      dst[k] = static_cast<float>(x) * scale;
    }
  } else if (bps == 1) {
    // Eight-bit samples are unsigned around 128: 0 becomes -1.0, 128 becomes 0.0 and 255 becomes
    // 127/128.
    for (std::size_t k = 0; k < count; ++k)
      dst[k] = static_cast<float>(static_cast<int>(src[k]) - 128) * scale;
  } else {
    // Handles 3- and 4-byte containers and 2-byte ones with unused bits. A 24-bit 0x800000 is
    // shifted up by 8 to put its sign in bit 31, then back down to -8388608, which scales to -1.0.
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint8_t* b = src + k * bps;
      std::uint32_t u = 0;
      for (unsigned i = 0; i < bps; ++i) u |= static_cast<std::uint32_t>(b[i]) << (8 * i);
      // Sign-extend the container, then drop the unused low bits.
      std::int64_t x = static_cast<std::int32_t>(u << (8 * (4 - bps))) >> (8 * (4 - bps));
      // With 24 valid bits in 4 bytes, 0x40000000 >> 8 is 4194304, which scales to 0.5.
      x >>= shift;
      dst[k] = static_cast<float>(x) * scale;
    }
  }
  if (!mixing_) return std::span<const float>(dst, count);
  // Mixed in place: frame f's mean lands at f, at or before the frame's own samples.
  const float n = static_cast<float>(channels);
  const std::size_t frames = count / channels;
  if (channels == 2) {
    // Frames (0.2, 0.4) and (0.6, 0.8) leave 0.3 and 0.7 in dst[0] and dst[1]; slot 1 belonged to
    // frame 0, which is already averaged.
    for (std::size_t f = 0; f < frames; ++f) dst[f] = (dst[2 * f] + dst[2 * f + 1]) / n;
  } else {
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += dst[f * channels + c];
      dst[f] = sum / n;
    }
  }
  return std::span<const float>(dst, frames);
}

std::expected<WavBlockReader, AudioError> WavBlockReader::open(const std::filesystem::path& path,
                                                               bool mix_to_mono) {
  auto fd = core::fs::open_regular_file(path);
  if (!fd) return std::unexpected(AudioError::wav(fd.error().message));
  return open_fd(std::move(*fd), mix_to_mono);
}

std::expected<WavBlockReader, AudioError> WavBlockReader::open_fd(core::UniqueFd fd,
                                                                  bool mix_to_mono) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AudioError::wav(std::strerror(errno)));
  // fdopen does not close the descriptor when it fails, so fd stays its owner until the stream
  // exists; releasing it then prevents a second close.
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd.get(), "rb"));
  if (!file) return std::unexpected(AudioError::wav(std::strerror(errno)));
  fd.release();  // the stream owns it now
  // Has to come before the first read on the stream.
  std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 16);
  WavBlockReader r(std::move(file), static_cast<std::uint64_t>(st.st_size), mix_to_mono);
  if (auto h = r.read_header(); !h) return std::unexpected(h.error());
  return r;
}

std::expected<WavBlockReader, AudioError> WavBlockReader::open_bytes(
    std::span<const std::uint8_t> bytes, bool mix_to_mono) {
  if (bytes.empty()) return std::unexpected(AudioError::wav(kShortRead));
  // The stream reads the caller's buffer in place, so bytes must outlive the reader. Dropping
  // const is harmless because the mode is read-only.
  std::unique_ptr<std::FILE, FileCloser> file(
      ::fmemopen(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), "rb"));
  if (!file) return std::unexpected(AudioError::wav(std::strerror(errno)));
  WavBlockReader r(std::move(file), bytes.size(), mix_to_mono);
  if (auto h = r.read_header(); !h) return std::unexpected(h.error());
  return r;
}

namespace {
// Takes the result of opening as it is, so errors from both callers pass through here. A block
// that fails discards the samples gathered before it.
std::expected<WavData, AudioError> read_all(std::expected<WavBlockReader, AudioError> reader) {
  if (!reader) return std::unexpected(reader.error());
  WavData out;
  out.spec = reader->spec();
  // size_hint() is capped by the real file size, so a false data length cannot force a huge
  // reservation.
  out.samples.reserve(static_cast<std::size_t>(reader->size_hint()));
  for (;;) {
    auto block = reader->next();
    if (!block) return std::unexpected(block.error());
    if (block->empty()) return out;
    out.samples.insert(out.samples.end(), block->begin(), block->end());
  }
}
}  // namespace

std::expected<WavData, AudioError> read_wav_file(const std::filesystem::path& path,
                                                 bool mix_to_mono) {
  return read_all(WavBlockReader::open(path, mix_to_mono));
}

std::expected<WavData, AudioError> read_wav_bytes(std::span<const std::uint8_t> bytes,
                                                  bool mix_to_mono) {
  return read_all(WavBlockReader::open_bytes(bytes, mix_to_mono));
}

// The 60 bytes between the RIFF size field and the samples are WAVE (4), the fmt chunk (8 + 40)
// and the data chunk's header (8). One second, 16000 samples, gives 64000 data bytes, a RIFF size
// of 64060 and 64068 bytes in all.
std::expected<std::vector<std::uint8_t>, AudioError> encode_wav_f32(
    std::span<const float> samples) {
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * 4;
  if (data_bytes + 60 > 0xFFFFFFFFull)
    return std::unexpected(AudioError::invalid_input(
        fmt::format("audio of {} samples is too long for a WAV file", samples.size())));
  std::vector<std::uint8_t> out;
  out.reserve(68 + data_bytes);
  auto put = [&](const void* p, std::size_t n) {
    auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put("RIFF", 4);
  u32(static_cast<std::uint32_t>(60 + data_bytes));
  put("WAVE", 4);
  put("fmt ", 4);
  u32(40);
  u16(0xFFFE);
  u16(1);
  u32(16000);
  u32(64000);
  u16(4);
  u16(32);
  // Counts the rest of the chunk: valid bits 2, mask 4, GUID 16. read_fmt_chunk() demands this
  // value.
  u16(22);
  u16(32);
  u32(1);
  put(kFloatGuid, 16);
  put("data", 4);
  u32(static_cast<std::uint32_t>(data_bytes));
  for (float s : samples) put(&s, 4);
  return out;
}

}  // namespace murmurline::audio::wav
