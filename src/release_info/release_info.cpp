/*
 * Builds two JSON replies: the notes of releases older than the newest one, and a hint about the
 * package manager that owns the installation. For the notes a cache is tried first; on a miss the
 * list is fetched from GitHub, filtered and stored. A failed fetch is logged and answered with an
 * empty array; it is not stored, so the next call tries again. The source and the cache have
 * separate mutexes, and neither is held during the network request. The hint comes from a marker
 * file beside the executable.
 */
#include "release_info/release_info.hpp"

#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "app_config/app_config.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "murmur_http/http.hpp"
#include "release_info/build_config.hpp"

namespace murmurline::release_info {
namespace {
constexpr const char* kTarget = "murmurline_lib::commands::release_archive";
constexpr auto kCacheTtl = std::chrono::seconds(600);

// Guards the strings behind source_slot(), which hands out a reference to shared state: take the
// lock before the call and hold it while reading or assigning.
std::mutex g_source_mu;
ReleaseSource& source_slot() {
  static ReleaseSource s = default_release_source();
  return s;
}

struct Cache {
  std::chrono::steady_clock::time_point fetched_at;
  std::vector<ReleaseEntry> entries;
};
std::mutex g_cache_mu;
std::optional<Cache> g_cache;

bool loopback_http(std::string_view url) {
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (url.starts_with(host)) {
      auto rest = url.substr(host.size());
      if (rest.empty() || rest[0] == ':' || rest[0] == '/') return true;
    }
  }
  return false;
}

struct Response {
  long status = 0;
  std::string reason;
  std::string body;
};

std::expected<Response, std::string> http_get(const std::string& url,
                                              const std::string& user_agent) {
  murmur::http::Request req;
  req.url = url;
  req.headers = {"Accept: application/vnd.github+json"};
  req.user_agent = user_agent;
  req.follow_redirects = true;
  req.http_1_1 = true;
  // A listing is small: a connection that stalls must not hold the command for ever.
  req.connect_timeout = std::chrono::seconds(30);
  req.total_timeout = std::chrono::seconds(60);
  auto got = murmur::http::perform(req);
  if (!got) {
    if (got.error().kind == murmur::http::ErrorKind::Setup)
      return std::unexpected(
          fmt::format("failed to create the HTTP client: {}", got.error().summary));
    return std::unexpected(
        fmt::format("error sending request for url ({}): {}", url, got.error().summary));
  }
  Response r{got->status, std::move(got->reason), std::move(got->body)};
  // A server may send an empty reason phrase. The standard one is put in its place so that the
  // status error in fetch_fresh reads like `404 Not Found`.
  if (r.reason.empty()) r.reason = murmur::http::standard_reason(r.status);
  return r;
}

std::expected<std::vector<ReleaseEntry>, std::string> fetch_fresh() {
  ReleaseSource src;
  {
    // The source is copied out under the lock, so a request that may last up to a minute does not
    // block set_release_source.
    std::lock_guard lock(g_source_mu);
    src = source_slot();
  }
  // Six is the one release that select_releases skips plus the five it keeps, so change these
  // numbers together. Drafts take up places as well: one draft among six leaves four entries.
  const std::string url = src.api_base + "/repos/" + src.repo + "/releases?per_page=6";
  auto r = http_get(url, "Murmurline/" + src.version);
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status > 299)
    return std::unexpected(fmt::format("GitHub API returned status: {} {}", r->status, r->reason));
  // With exceptions turned off, malformed JSON gives a discarded value instead of a throw, which
  // fetch_release_archive would not catch.
  auto list = nlohmann::json::parse(r->body, nullptr, false);
  if (list.is_discarded())
    return std::unexpected(std::string("error decoding response body: not JSON"));
  if (!list.is_array())
    return std::unexpected(
        std::string("error decoding response body: invalid type: expected a sequence"));
  return select_releases(list);
}
}  // namespace

// Advances by whole characters and cuts at the byte offset reached, so a multi-byte character is
// not split: the first 2 of `héllo` are the 3 bytes of `hé`.
std::string take_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0, taken = 0;
  while (i < text.size() && taken < count) {
    murmur::base::utf8_next(text, i);
    ++taken;
  }
  return std::string(text.substr(0, i));
}

ReleaseEntry deserialize_release(const nlohmann::json& r) {
  // A missing key, a null or another type becomes an empty string; calling get<std::string>() on a
  // null would throw.
  auto text = [&](const char* key) -> std::string {
    if (!r.is_object()) return {};
    auto it = r.find(key);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Ten characters keep the day of an ISO timestamp: `2024-05-01T12:00:00Z` becomes `2024-05-01`.
  return {text("tag_name"), take_chars(text("published_at"), 10), text("body")};
}

std::vector<ReleaseEntry> clone_release_list(const std::vector<ReleaseEntry>& list) { return list; }

std::vector<ReleaseEntry> select_releases(const nlohmann::json& list) {
  std::vector<ReleaseEntry> out;
  bool skipped_newest = false;
  for (const auto& r : list) {
    if (r.is_object()) {
      auto d = r.find("draft");
      if (d != r.end() && d->is_boolean() && d->get<bool>()) continue;
    }
    // "Newest" means the first entry that is not a draft; dates are not compared, so the result
    // relies on the order of the list. Drafts are dropped before this step, or a leading draft
    // would be skipped in place of the newest release.
    if (!skipped_newest) {
      skipped_newest = true;
      continue;
    }
    if (out.size() == 5) break;
    out.push_back(deserialize_release(r));
  }
  return out;
}

ReleaseSource default_release_source() {
  return {MURMURLINE_GITHUB_API_BASE, MURMURLINE_RELEASE_REPO, std::string(app_config::kVersion)};
}

std::expected<void, std::string> set_release_source(ReleaseSource source) {
  if (!source.api_base.starts_with("https://") && !loopback_http(source.api_base))
    return std::unexpected("release source must be https: " + source.api_base);
  std::lock_guard lock(g_source_mu);
  source_slot() = std::move(source);
  return {};
}

nlohmann::ordered_json fetch_release_archive() {
  auto to_json = [](const std::vector<ReleaseEntry>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : list)
      out.push_back({{"version", e.version}, {"date", e.date}, {"body", e.body}});
    return out;
  };
  {
    std::lock_guard lock(g_cache_mu);
    // The steady clock keeps the age right when the system time is changed. An entry 599 seconds
    // old is still served; at 600 it is fetched again.
    if (g_cache && std::chrono::steady_clock::now() - g_cache->fetched_at < kCacheTtl)
      return to_json(clone_release_list(g_cache->entries));
  }
  auto fresh = fetch_fresh();
  if (!fresh) {
    core::log::warn(kTarget, "fetch_release_archive: failed to fetch GitHub releases: {}",
                    fresh.error());
    return nlohmann::ordered_json::array();
  }
  {
    std::lock_guard lock(g_cache_mu);
    // Two callers that miss at the same time both fetch, and the later store replaces the earlier
    // one. An empty list from a successful fetch is cached like any other.
    g_cache = Cache{std::chrono::steady_clock::now(), clone_release_list(*fresh)};
  }
  return to_json(*fresh);
}

nlohmann::ordered_json managed_install_at(const std::filesystem::path& marker) {
  nlohmann::ordered_json out{
      {"managed", false}, {"manager", nullptr}, {"upgrade_command", nullptr}};
  std::ifstream in(marker, std::ios::binary);
  if (!in) return out;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return out;
  std::string text = ss.str();
  // The text goes into a JSON string, and nlohmann's dump() throws by default on invalid UTF-8, so
  // such a marker counts as no marker.
  if (!core::valid_utf8(text)) return out;
  out["managed"] = true;
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::string_view v(text);
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  // A blank marker still means managed, but with a null manager and no command.
  if (v.empty()) return out;
  std::string manager(v);
  // The cast is needed because std::tolower is undefined for negative char values. ` Homebrew`
  // with a newline ends up as `homebrew` and gets the brew command; an unknown name is reported
  // with a null command.
  for (char& c : manager) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out["manager"] = manager;
  if (manager == "brew" || manager == "homebrew")
    out["upgrade_command"] = "brew upgrade --cask murmurline";
  else if (manager == "scoop")
    out["upgrade_command"] = "scoop update murmurline";
  else if (manager == "winget")
    out["upgrade_command"] = "winget upgrade Brightfold.Murmurline";
  return out;
}

nlohmann::ordered_json get_managed_install() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path cannot be opened, so a failed lookup gives the same unmanaged reply as a missing
  // marker.
  if (ec || !exe.has_parent_path()) return managed_install_at({});
  return managed_install_at(exe.parent_path() / ".managed-install");
}

}  // namespace murmurline::release_info
