#pragma once
// libcurl's URL reading and text helpers shared by the http and updater services; not public.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "murmur_base/utf8.hpp"

namespace murmur::shell::net {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// The URL as libcurl reads it (normalised), or nullopt when libcurl refuses it.
std::optional<std::string> curl_view(std::string_view url);
// libcurl's reading of where `url` leads, to compare with our own parse: lower-case scheme and
// host (IPv6 in brackets), port empty when it is the scheme's default.
struct Endpoint {
  std::string scheme, host, port;
};
std::optional<Endpoint> curl_parts(std::string_view url);

// Header bytes are Latin-1 to the pages (ByteString); JSON needs UTF-8.
using murmur::base::latin1_to_utf8;

// A URL fit for a log line: no user information, query or fragment.
std::string url_for_log(std::string_view url);

// "GET", "POST", ...: an RFC 9110 token.
bool is_token(std::string_view s);

}  // namespace murmur::shell::net
