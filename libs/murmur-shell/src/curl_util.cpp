/*
 * Puts URLs through libcurl's own parser, so that callers can set its reading beside the one
 * parse_url gives. Both curl_view and curl_parts start from parse_curl, which hands back a
 * self-freeing handle or null, and copy what they need out of it with get_part. url_for_log rests
 * on parse_url instead and builds its text from the parsed parts rather than cutting the input.
 */
#include "curl_util.hpp"

#include <array>
#include <cctype>
#include <mutex>

#include "murmur_http/http.hpp"
#include "murmur_shell/grants.hpp"

namespace murmur::shell::net {

namespace {
Url parse_curl(std::string_view url) {
  murmur::http::ensure_global_init();
  Url u(curl_url());
  if (!u) return nullptr;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

// libcurl allocates the text it hands out, so it is copied and then released with curl_free.
std::optional<std::string> get_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}
}  // namespace

std::optional<std::string> curl_view(std::string_view url) {
  auto u = parse_curl(url);
  if (!u) return std::nullopt;
  return get_part(u.get(), CURLUPART_URL);
}

std::optional<Endpoint> curl_parts(std::string_view url) {
  auto u = parse_curl(url);
  if (!u) return std::nullopt;
  auto scheme = get_part(u.get(), CURLUPART_SCHEME);
  auto host = get_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  Endpoint e{*scheme, *host, get_part(u.get(), CURLUPART_PORT).value_or("")};
  for (auto* s : {&e.scheme, &e.host})
    for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only the scheme's own default goes: https with port 443 ends up empty, http with port 443
  // keeps it.
  if ((e.scheme == "http" && e.port == "80") || (e.scheme == "https" && e.port == "443"))
    e.port.clear();
  return e;
}

std::string url_for_log(std::string_view url) {
  auto u = parse_url(url);
  if (!u) return "<invalid URL>";
  std::string out = u->scheme + "://" + u->host;
  if (!u->port.empty()) out += ":" + u->port;
  out += u->path;
  return out;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace murmur::shell::net
