/*
 * Holds the hub's base address for the whole process and builds file URLs from it. The address
 * starts as the build-time value; set_hub_base strips trailing slashes, applies the same
 * url_allowed test that callers can use on other URLs, then swaps it under a mutex. hub_file_url
 * copies the current base on each call, so a change affects only URLs built afterwards.
 */
#include "model_download/hub.hpp"

#include <fmt/format.h>

#include <mutex>

#include "model_download/build_config.hpp"

namespace murmurline::model_download {
namespace {
std::mutex g_mutex;
// Call with g_mutex held: the reference points at the shared string itself.
std::string& base_slot() {
  static std::string base = build_config::kHubBase;
  return base;
}

bool starts_with_host(std::string_view rest, std::string_view host) {
  if (!rest.starts_with(host)) return false;
  rest.remove_prefix(host.size());
  // The host must end here, so "localhost:8080" passes and "localhost.example" does not.
  return rest.empty() || rest[0] == ':' || rest[0] == '/';
}
}  // namespace

std::string hub_base() {
  std::lock_guard lock(g_mutex);
  return base_slot();
}

bool is_loopback_http(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  return starts_with_host(url, "127.0.0.1") || starts_with_host(url, "localhost") ||
         starts_with_host(url, "[::1]");
}

bool url_allowed(std::string_view url) {
  return url.starts_with("https://") || is_loopback_http(url);
}

std::expected<void, std::string> set_hub_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!url_allowed(base) || base == "https:/" || base == "https:")
    return std::unexpected(fmt::format("Hub address must use https: {}", base));
  std::lock_guard lock(g_mutex);
  base_slot() = std::move(base);
  return {};
}

std::string encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // Unsigned, so a UTF-8 byte such as 0xC3 becomes "%C3" and not a negative number.
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string hub_file_url(std::string_view repo_id, std::string_view path) {
  return fmt::format("{}/{}/resolve/main/{}", hub_base(), encode_path(repo_id), encode_path(path));
}

}  // namespace murmurline::model_download
