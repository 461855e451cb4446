#pragma once
// The checksum manifest of catalogue files, and SHA-256 of files and streams.
#include <openssl/evp.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murmur_base/text.hpp"

namespace murmurline::model_download {

struct ManifestEntry {
  std::string repo_id;
  std::string path;
  std::string sha256_hex;  // empty: not pinned in this build
};

// The rows compiled into the program (model-manifest.txt), with the catalogue's repo ids.
const std::vector<ManifestEntry>& manifest();
// Parses the manifest text: "<catalogue id> <path> <sha256|->" per line, "#" comments.
std::expected<std::vector<ManifestEntry>, std::string> parse_manifest(std::string_view text);
// Tests install their own rows; nullopt restores the built-in ones.
void set_manifest_override(std::optional<std::vector<ManifestEntry>> rows);
// The row for a file, exact comparisons; nullptr when the manifest has none.
std::optional<ManifestEntry> find_manifest_entry(std::string_view repo_id, std::string_view path);

// Same length and equal ignoring ASCII case.
bool digests_match(std::string_view a, std::string_view b);

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // Lower-case hex of the digest; the hasher starts over afterwards.
  std::string final_hex();
  void reset();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Hashes a stream on the blocking pool while the caller keeps receiving: update() copies the
// chunk into a bounded queue (waiting when it is full), finish() waits for the digest.
class PipelinedSha256 {
 public:
  explicit PipelinedSha256(Sha256 start);
  ~PipelinedSha256();
  PipelinedSha256(const PipelinedSha256&) = delete;
  PipelinedSha256& operator=(const PipelinedSha256&) = delete;
  void update(std::string_view data);
  std::string finish();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Hashes a file in 64 KiB reads. Errors: "open {} for hash: {}", "read {} for hash: {}".
// `cancelled` (optional) is asked between reads; a true answer gives "Download cancelled".
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);
std::expected<void, std::string> hash_file_into(Sha256& hasher, const std::filesystem::path& path,
                                                bool (*cancelled)());

// "No such file or directory (os error 2)"
using murmur::base::os_error_text;

}  // namespace murmurline::model_download
