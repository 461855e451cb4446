#include "curl_util.hpp"

#include <array>
#include <cctype>
#include <mutex>

#include "murmur_shell/grants.hpp"

namespace murmur::shell::net {

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy make_easy() {
  ensure_curl();
  return Easy(curl_easy_init());
}

namespace {
Url parse_curl(std::string_view url) {
  ensure_curl();
  Url u(curl_url());
  if (!u) return nullptr;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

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
  if ((e.scheme == "http" && e.port == "80") || (e.scheme == "https" && e.port == "443")) e.port.clear();
  return e;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

namespace {
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (std::size_t i = 0; i < kB64.size(); ++i) rev[static_cast<unsigned char>(kB64[i])] = static_cast<int>(i);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  std::size_t pad = 0, used = 0;
  for (char ch : text) {
    if (ch == '\n' || ch == '\r') continue;
    if (ch == '=') {
      ++pad;
      ++used;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    int v = rev[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    ++used;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (pad > 2 || used % 4 == 1 || (pad && used % 4 != 0)) return std::nullopt;
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    for (int s : {18, 12, 6, 0}) out.push_back(kB64[(v >> s) & 63]);
  }
  if (i + 1 == bytes.size()) {
    unsigned v = b(i) << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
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
