/*
 * Splits an Ogg file into intact pages and damaged bytes in one pass from front to back. scan_ogg
 * asks Window for enough bytes to hold the largest page, tests the page at the current position,
 * then steps over it or searches for the next possible start. The first intact page that begins a
 * logical stream fixes the serial number, and from then on pages with that serial supply the
 * codec, the length and the end mark. announced_frames later turns these fields into a frame
 * count.
 */
#include "cli/ogg_scan.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/fs.hpp"

namespace murmurline::cli {
namespace {

// The Ogg page checksum: CRC-32 with polynomial 0x04c11db7, not reflected, initial 0.
const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      // The byte enters at the top of the register, as this CRC runs from the high bit down. For i
      // = 1, seven shifts give 0x80000000 and the eighth gives 0x04c11db7.
      std::uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  return table;
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Goes from the highest byte p[7] down to p[0]. Eight 0xff bytes come out as -1, the value
// scan_ogg tests for.
std::int64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return static_cast<std::int64_t>(v);
}

constexpr std::size_t kHeader = 27;
// The fixed header, 255 segment lengths and 255 segments of 255 bytes: 27 + 255 + 65025 = 65307.
constexpr std::size_t kMaxPage = kHeader + 255 + 255 * 255;

// The file through a window that always holds a whole page from the current position on.
class Window {
 public:
  explicit Window(std::FILE* f) : f_(f) {}
  // At least `n` bytes from the position on, or fewer at the end of the file.
  std::expected<std::size_t, std::string> have(std::size_t n) {
    while (buf_.size() - pos_ < n && !eof_) {
      // Used bytes are dropped once they exceed 1 MiB, so the move is not paid for at each page.
      // Adding pos_ to base_ keeps offset() unchanged.
      if (pos_ > (std::size_t{1} << 20)) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        base_ += pos_;
        pos_ = 0;
      }
      const std::size_t old = buf_.size();
      buf_.resize(old + (std::size_t{1} << 20));
      const std::size_t got = std::fread(buf_.data() + old, 1, buf_.size() - old, f_);
      buf_.resize(old + got);
      // A short read just goes round again; a read of nothing is either an error or the end of the
      // file.
      if (got == 0) {
        if (std::ferror(f_))
          return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
        eof_ = true;
      }
    }
    return buf_.size() - pos_;
  }
  // Valid until the next have(), which may move or reallocate the buffer.
  const std::uint8_t* at() const { return buf_.data() + pos_; }
  std::uint64_t offset() const { return base_ + pos_; }
  // `n` must not exceed what have() returned, or the unsigned subtraction there wraps.
  void skip(std::size_t n) { pos_ += n; }

 private:
  std::FILE* f_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  // The file offset of buf_[0].
  std::uint64_t base_ = 0;
  bool eof_ = false;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<std::uint64_t> OggScan::announced_frames(std::uint32_t rate) const {
  if (!last_granule || *last_granule < 0) return std::nullopt;
  const auto granule = static_cast<std::uint64_t>(*last_granule);
  switch (codec) {
    case Codec::Vorbis:
      if (vorbis_rate == 0) return std::nullopt;
      // A granule of 441000 at 44100 Hz, decoded at 48000 Hz, gives 480000 frames.
      return granule * rate / vorbis_rate;
    // A granule of 960312 with a pre-skip of 312 gives 480000 frames at 24000 Hz; one below the
    // pre-skip gives 0 instead of wrapping.
    case Codec::Opus:
      // Opus counts at 48 kHz whatever rate it is decoded at.
      return (granule > opus_pre_skip ? granule - opus_pre_skip : 0) * rate / 48000;
    case Codec::Other:
      break;
  }
  return std::nullopt;
}

std::expected<OggScan, std::string> scan_ogg(const std::filesystem::path& path) {
  auto fd = core::fs::open_regular_file(path);
  if (!fd) return std::unexpected(fd.error().message);
  // If fdopen fails, the descriptor still belongs to `fd`, so it is released after the check.
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd->get(), "rb"));
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  fd->release();  // the stream owns it now
  OggScan scan;
  Window w(file.get());
  const auto& table = crc_table();
  std::optional<std::uint32_t> serial;  // of the first logical stream
  bool first_packet_seen = false;
  auto damaged = [&](std::uint64_t at, std::uint64_t n) {
    if (n == 0) return;
    if (!scan.first_damage) scan.first_damage = at;
    scan.damaged_bytes += n;
  };
  for (;;) {
    // With the largest page asked for each time, a page that does not fit in `avail` is cut off by
    // the end of the file, not by the window.
    auto avail = w.have(kMaxPage);
    if (!avail) return std::unexpected(avail.error());
    if (*avail == 0) break;
    const std::uint8_t* p = w.at();
    // An intact page here, or the bytes up to the next one are damage.
    bool intact = false;
    std::size_t page_size = 0;
    if (*avail >= kHeader && std::memcmp(p, "OggS", 4) == 0 && p[4] == 0) {
      const std::size_t segments = p[26];
      if (*avail >= kHeader + segments) {
        std::size_t body = 0;
        // The body's length is the sum of the segment table: entries 255 and 10 make 265 bytes,
        // and a page of 27 + 2 + 265 = 294.
        for (std::size_t i = 0; i < segments; ++i) body += p[kHeader + i];
        page_size = kHeader + segments + body;
        if (*avail >= page_size) {
          std::uint32_t crc = 0;
          for (std::size_t i = 0; i < page_size; ++i) {
            // The checksum was made with its own field, bytes 22 to 25, set to zero.
            const std::uint8_t b = (i >= 22 && i < 26) ? 0 : p[i];
            crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xff];
          }
          intact = crc == le32(p + 22);
        }
      }
    }
    if (!intact) {
      // Resynchronise at the next capture pattern.
      std::size_t skip = 1;
      while (skip < *avail && !(skip + 4 <= *avail && std::memcmp(p + skip, "OggS", 4) == 0))
        ++skip;
      // Taken before the skip, while offset() still points at the first damaged byte.
      damaged(w.offset(), skip);
      w.skip(skip);
      continue;
    }
    const std::uint8_t flags = p[5];
    const std::int64_t granule = le64(p + 6);
    const std::uint32_t page_serial = le32(p + 14);
    // Flag 0x02 marks the first page of a logical stream. Later streams, interleaved or chained,
    // do not change the serial.
    if (!serial && (flags & 0x02)) serial = page_serial;
    if (serial && page_serial == *serial) {
      const std::size_t segments = p[26];
      const std::uint8_t* body = p + kHeader + segments;
      const std::size_t body_size = page_size - kHeader - segments;
      if (!first_packet_seen) {
        first_packet_seen = true;
        // The size test covers the four rate bytes read at 12 to 15.
        if (body_size >= 16 && std::memcmp(body, "\x01vorbis", 7) == 0) {
          scan.codec = OggScan::Codec::Vorbis;
          scan.vorbis_rate = le32(body + 12);
        } else if (body_size >= 19 && std::memcmp(body, "OpusHead", 8) == 0) {
          scan.codec = OggScan::Codec::Opus;
          scan.opus_pre_skip = std::uint64_t{body[10]} | std::uint64_t{body[11]} << 8;
        }
      }
      // A granule of -1 means that no packet ends on this page, so the earlier position stands.
      if (granule != -1) scan.last_granule = granule;
      // The scan goes on after the end mark, so that damage behind it still counts.
      if (flags & 0x04) scan.ended = true;
    }
    w.skip(page_size);
  }
  // The loop ends with no bytes left, so the offset is the number of bytes read, damaged ones
  // included.
  scan.file_bytes = w.offset();
  return scan;
}

}  // namespace murmurline::cli
