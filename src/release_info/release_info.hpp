#pragma once
// Release notes of earlier versions and the package-manager hint.
//
//   fetch_release_archive  (no arguments) -> [{"version","date","body"}], 0 to 5 entries; never
//   fails get_managed_install    (no arguments, sync) -> {"managed","manager","upgrade_command"}
#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline::release_info {

struct ReleaseEntry {
  std::string version;
  std::string date;
  std::string body;
  bool operator==(const ReleaseEntry&) const = default;
};

// The first `count` Unicode scalar values of `text` (all of it when shorter).
std::string take_chars(std::string_view text, std::size_t count);
ReleaseEntry deserialize_release(const nlohmann::json& release);
std::vector<ReleaseEntry> clone_release_list(const std::vector<ReleaseEntry>& list);
// Drafts dropped, the newest skipped, at most the next five.
std::vector<ReleaseEntry> select_releases(const nlohmann::json& list);

// Where the releases come from: the build's GitHub API address and repository unless
// replaced (tests point it at a local server; https, or http on loopback only).
struct ReleaseSource {
  std::string api_base;
  std::string repo;  // owner/name
  std::string version;
};
ReleaseSource default_release_source();
std::expected<void, std::string> set_release_source(ReleaseSource source);

nlohmann::ordered_json fetch_release_archive();

nlohmann::ordered_json managed_install_at(const std::filesystem::path& marker);
nlohmann::ordered_json get_managed_install();

}  // namespace murmurline::release_info
