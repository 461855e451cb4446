#pragma once
// Self-update: ask the configured endpoints for a newer version, download it over HTTPS only,
// verify its minisign (Ed25519) signature against the configured public key, and only then
// replace the installed file.
//
// The pages (frontend/src/shell/index.ts, `updater`) speak these service commands:
//   plugin:updater|check                 {timeout?: ms, headers?: {k: v}}
//        -> null (up to date) or {rid, version, currentVersion, date?, body?}
//   plugin:updater|download_and_install  {rid, channel}
//        -> null once installed; events to the calling window on `channel`:
//           {event:"Started", data:{contentLength?}}, {event:"Progress", data:{chunkLength}},
//           {event:"Finished"}
//
// Endpoint answers (JSON; 204 means "no update"): either one release
//   {"version", "notes", "pub_date", "url", "signature"}
// or a release with one entry per platform
//   {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature"}, ...}}.
// "signature" is the base64 of a minisign signature file; the package is the new program file
// itself (an AppImage), signed as downloaded.
//
// Installing: the target is UpdaterConfig::install_path or else the AppImage the program runs
// from ($APPIMAGE). Without one, the installation belongs to a package manager and nothing is
// replaced ("managed elsewhere"). The download goes to a temporary file beside the target and
// is renamed over it only after the signature verified.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmur::shell::updater {

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

struct Settings {
  std::vector<std::string> endpoints;  // templates with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;                  // base64 of the minisign public-key file
  std::string current_version;
  std::string target = "linux";
  std::string arch;  // default: this machine's (uname)
  std::optional<std::filesystem::path> install_path;
  std::optional<std::filesystem::path> test_ca_file;
  std::chrono::milliseconds timeout{30'000};
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers of the requests
};

// This machine's architecture as release manifests name it: "x86_64", "aarch64", "armv7", "i686".
std::string host_arch();
// The endpoint with its placeholders (plain or percent-encoded) replaced.
std::string fill_endpoint(std::string_view url, std::string_view target, std::string_view arch,
                          std::string_view version);
// Semantic-version order: <0, 0, >0; nullopt when either is not a version ("v" prefix allowed).
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The release in an endpoint's answer, or nullopt when it is not newer than `current`.
std::expected<std::optional<Release>, std::string> parse_release(std::string_view json,
                                                                 std::string_view platform,
                                                                 std::string_view current);

// Asks the endpoints in order; the first that answers decides.
std::expected<std::optional<Release>, std::string> check(const Settings& settings);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
// Accepts the base64 of a minisign public-key file (the configured form), the file's text,
// or its key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// Verifies `file` against a minisign signature (base64 of the signature file, or its text),
// both the signature of the content (plain or BLAKE2b-prehashed) and the trusted comment's.
std::expected<void, std::string> verify_file(const std::filesystem::path& file,
                                             std::string_view signature, const PublicKey& key);

struct Progress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
  std::function<void()> finished;
};

// Where an update would be installed, or why it is not ours to install.
std::expected<std::filesystem::path, std::string> install_target(const Settings& settings);

// Downloads, verifies and installs `release`. Nothing changes on disk unless it all succeeds.
std::expected<void, std::string> download_and_install(const Settings& settings,
                                                      const Release& release,
                                                      const Progress& progress = {});

}  // namespace murmur::shell::updater
