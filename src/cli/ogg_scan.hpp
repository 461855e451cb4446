#pragma once
// What an Ogg file says about itself, page by page: which bytes are not intact pages (each
// page carries a CRC, which the decoders check and then silently skip the page), whether
// the first logical stream reaches its end-of-stream page, and the length the stream's
// last intact page announces. The decoders behind libsndfile go over a hole without a word,
// so this is how a damaged or cut file is told from a whole one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace murmurline::cli {

struct OggScan {
  enum class Codec { Other, Vorbis, Opus };
  Codec codec = Codec::Other;
  std::uint32_t vorbis_rate = 0;  // Vorbis: the rate of its granule positions
  std::uint64_t opus_pre_skip = 0;
  std::optional<std::int64_t> last_granule;  // of the first stream's last intact page
  bool ended = false;                        // its end-of-stream page is there, intact
  std::uint64_t file_bytes = 0;
  std::uint64_t damaged_bytes = 0;  // bytes that are not part of an intact page
  std::optional<std::uint64_t> first_damage;

  // The frames the stream announces, at the rate `rate` it is decoded at.
  std::optional<std::uint64_t> announced_frames(std::uint32_t rate) const;
};

// Reads the whole file once. An error is the system's reason for a failed read.
std::expected<OggScan, std::string> scan_ogg(const std::filesystem::path& path);

}  // namespace murmurline::cli
